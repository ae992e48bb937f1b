#pragma once

// The bodies of the operation payloads that carry a task payload or a transfer
// progress, inside the operation payload documents the store keeps. SQL reads
// fields out of them by path
// ("$.payload.TransferProgress.Hydration.requested_ranges"), so key names and
// nesting are a storage contract.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/json/shape.h"
#include "model/operation/encoded_range.h"
#include "model/remote_apply/task_payload.h"
#include "model/operation/stored_documents.h"
#include "model/operation/stored_forms.h"

namespace velmora::core {

// The body of the PlaceholderMaterialization operation payload: the task and
// the link epoch it was planned under.
struct PlaceholderMaterializationPayload {
  TaskPayload task;
  PlaceholderEpochBindingV1 binding;

  friend bool operator==(const PlaceholderMaterializationPayload&, const PlaceholderMaterializationPayload&) = default;
};

constexpr auto json_shape(std::type_identity<PlaceholderMaterializationPayload>) {
  using T = PlaceholderMaterializationPayload;
  return json::variant_record<T>("OperationPayload::PlaceholderMaterialization",
                                 json::field<&T::task>("task"), json::field<&T::binding>("binding"));
}
extern template struct json::ShapeCodec<PlaceholderMaterializationPayload>;

// A hydration transfer with the byte ranges it asked for, in request order.
struct HydrationProgress {
  std::vector<EncodedRange> requested_ranges;

  friend bool operator==(const HydrationProgress&, const HydrationProgress&) = default;
};

constexpr auto json_shape(std::type_identity<HydrationProgress>) {
  return json::variant_record<HydrationProgress>(
      "TransferProgressPayload::Hydration", json::field<&HydrationProgress::requested_ranges>("requested_ranges"));
}
extern template struct json::ShapeCodec<HydrationProgress>;

}  // namespace velmora::core

// A requested range is read only with its start before its end; one that is
// empty or inverted refuses the whole list ("invalid operation task").
template <>
struct velmora::core::json::Codec<velmora::core::HydrationProgress> {
  static Result<HydrationProgress> read(const Value& v);
  static void write(Writer& w, const HydrationProgress& p);
};

namespace velmora::core {

// A snapshot transfer of known total size.
struct SnapshotProgress {
  std::uint64_t total_bytes = 0;

  friend bool operator==(const SnapshotProgress&, const SnapshotProgress&) = default;
};

constexpr auto json_shape(std::type_identity<SnapshotProgress>) {
  return json::variant_record<SnapshotProgress>("TransferProgressPayload::Snapshot",
                                                json::field<&SnapshotProgress::total_bytes>("total_bytes"));
}
extern template struct json::ShapeCodec<SnapshotProgress>;

struct UnknownTotalProgress {
  friend bool operator==(const UnknownTotalProgress&, const UnknownTotalProgress&) = default;
};

struct TransferProgressPayload : std::variant<HydrationProgress, SnapshotProgress, UnknownTotalProgress> {
  using variant::variant;
  friend bool operator==(const TransferProgressPayload&, const TransferProgressPayload&) = default;
};

constexpr auto json_shape(std::type_identity<TransferProgressPayload>) {
  return json::tagged<TransferProgressPayload>("TransferProgressPayload", json::struct_variant("Hydration"),
                                               json::struct_variant("Snapshot"), json::unit("UnknownTotal"));
}
extern template struct json::ShapeCodec<TransferProgressPayload>;

}  // namespace velmora::core
