#pragma once

// The bodies of the task and transfer-progress payloads the store keeps inside
// operation payload documents, plan rows and business child definitions. SQL
// reads fields out of them by path ("$.CreatePlaceholder.materialization_mode",
// "$.payload.TransferProgress.Hydration.requested_ranges"), so key names and
// nesting are a storage contract.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/shape.h"
#include "operation/placement_binding.h"
#include "operation_store/encoded_range.h"
#include "store/stored_documents.h"
#include "store/stored_forms.h"

namespace velmora::core {

struct TaskPayloadNone {
  friend bool operator==(const TaskPayloadNone&, const TaskPayloadNone&) = default;
};

// Create the placeholder of a remote item, or bind an existing local item to it.
struct CreatePlaceholderTask {
  PlaceholderItemKind item_kind = PlaceholderItemKind::file;
  PlaceholderMaterializationMode materialization_mode = PlaceholderMaterializationMode::create_if_missing;
  PlaceholderPlacementBinding placement;
  std::uint64_t logical_size = 0;
  std::uint64_t modified_unix_ms = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::string> parent_operation_id;

  friend bool operator==(const CreatePlaceholderTask&, const CreatePlaceholderTask&) = default;
};

constexpr auto json_shape(std::type_identity<CreatePlaceholderTask>) {
  using T = CreatePlaceholderTask;
  return json::variant_record<T>("TaskPayload::CreatePlaceholder",                                  //
                                 json::field<&T::item_kind>("item_kind"),                           //
                                 json::field<&T::materialization_mode>("materialization_mode", json::defaulted),
                                 json::field<&T::placement>("placement"),                           //
                                 json::field<&T::logical_size>("logical_size"),                     //
                                 json::field<&T::modified_unix_ms>("modified_unix_ms", json::defaulted),
                                 json::field<&T::downloaded_bytes>("downloaded_bytes"),             //
                                 json::field<&T::parent_operation_id>("parent_operation_id"));
}

// Apply a remote change to an item that already has a placeholder.
struct RemoteApplyTask {
  RemoteApplyTaskEffect effect = RemoteApplyTaskEffect::update_online_only;
  std::uint64_t logical_size = 0;
  std::uint64_t modified_unix_ms = 0;
  std::optional<std::string> depends_on_operation_id;

  friend bool operator==(const RemoteApplyTask&, const RemoteApplyTask&) = default;
};

constexpr auto json_shape(std::type_identity<RemoteApplyTask>) {
  using T = RemoteApplyTask;
  return json::variant_record<T>("TaskPayload::RemoteApply",                                        //
                                 json::field<&T::effect>("effect"),                                 //
                                 json::field<&T::logical_size>("logical_size"),                     //
                                 json::field<&T::modified_unix_ms>("modified_unix_ms", json::defaulted),
                                 json::field<&T::depends_on_operation_id>("depends_on_operation_id"));
}

struct TaskPayload : std::variant<TaskPayloadNone, CreatePlaceholderTask, RemoteApplyTask> {
  using variant::variant;
  friend bool operator==(const TaskPayload&, const TaskPayload&) = default;
};

constexpr auto json_shape(std::type_identity<TaskPayload>) {
  return json::tagged<TaskPayload>("TaskPayload", json::unit("None"), json::struct_variant("CreatePlaceholder"),
                                   json::struct_variant("RemoteApply"));
}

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

// A hydration transfer with the byte ranges it asked for, in request order.
struct HydrationProgress {
  std::vector<EncodedRange> requested_ranges;

  friend bool operator==(const HydrationProgress&, const HydrationProgress&) = default;
};

constexpr auto json_shape(std::type_identity<HydrationProgress>) {
  return json::variant_record<HydrationProgress>(
      "TransferProgressPayload::Hydration", json::field<&HydrationProgress::requested_ranges>("requested_ranges"));
}

// A snapshot transfer of known total size.
struct SnapshotProgress {
  std::uint64_t total_bytes = 0;

  friend bool operator==(const SnapshotProgress&, const SnapshotProgress&) = default;
};

constexpr auto json_shape(std::type_identity<SnapshotProgress>) {
  return json::variant_record<SnapshotProgress>("TransferProgressPayload::Snapshot",
                                                json::field<&SnapshotProgress::total_bytes>("total_bytes"));
}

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

// The Metadata operation payload: a task payload.
struct MetadataPayload {
  TaskPayload task;

  friend bool operator==(const MetadataPayload&, const MetadataPayload&) = default;
};

// An operation payload: typed for the variants whose bodies are built here,
// kept as read (RawOperationPayload) for the others. A raw payload may also
// name a typed variant; it is written back unchanged.
struct OperationPayload
    : std::variant<MetadataPayload, PlaceholderMaterializationPayload, TransferProgressPayload, RawOperationPayload> {
  using variant::variant;
  friend bool operator==(const OperationPayload&, const OperationPayload&) = default;

  OperationPayloadVariant kind() const noexcept;
};

}  // namespace velmora::core

template <>
struct velmora::core::json::Codec<velmora::core::OperationPayload> {
  static Result<OperationPayload> read(const Value& v);
  static void write(Writer& w, const OperationPayload& p);
};
