#pragma once

// The operation model's stored vocabularies: intents, durabilities, payload
// variants and the enums their payloads carry. The words are a storage
// contract (SQL compares them directly).

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/shape.h"

namespace velmora::core {

enum class LocalMutationKind : std::uint8_t {
  create_file,
  create_folder,
  update_content,
  namespace_change,
  deletion,
  residency,
};
constexpr auto json_shape(std::type_identity<LocalMutationKind>) {
  return json::unit_enum<LocalMutationKind>("LocalMutationKind", "create_file", "create_folder", "update_content",
                                            "namespace", "delete", "residency");
}

enum class ConflictPendingKind : std::uint8_t { metadata, content, tombstone };
constexpr auto json_shape(std::type_identity<ConflictPendingKind>) {
  return json::unit_enum<ConflictPendingKind>("ConflictPendingKind", "metadata", "content", "tombstone");
}

enum class OperationDurability : std::uint8_t { durable, process_local_callback };
constexpr auto json_shape(std::type_identity<OperationDurability>) {
  return json::unit_enum<OperationDurability>("OperationDurability", "durable", "process_local_callback");
}

enum class ConflictPayloadMode : std::uint8_t { unique_content, recovery_only, local_only };
constexpr auto json_shape(std::type_identity<ConflictPayloadMode>) {
  return json::unit_enum<ConflictPayloadMode>("ConflictPayloadMode", "unique_content", "recovery_only", "local_only");
}

enum class UploadModePolicy : std::uint8_t { above_500_mib };
constexpr auto json_shape(std::type_identity<UploadModePolicy>) {
  return json::unit_enum<UploadModePolicy>("UploadModePolicy", "above_500_mib");
}

enum class OperationIntent : std::uint8_t {
  upsert_metadata,
  remove_metadata,
  resync_subtree,
  reconcile_local_observation,
  create_placeholder,
  hydrate_range,
  refresh_resident_content,
  apply_remote_placement,
  apply_remote_tombstone,
  dehydrate_residency,
  preserve_conflict,
  resolve_local_conflict,
  upload_content,
  create_remote_folder,
  rename_remote_item,
  move_remote_item,
  delete_remote_item,
  reconcile_mutation,
};
constexpr auto json_shape(std::type_identity<OperationIntent>) {
  return json::unit_enum<OperationIntent>(
      "OperationIntent", "upsert_metadata", "remove_metadata", "resync_subtree", "reconcile_local_observation",
      "create_placeholder", "hydrate_range", "refresh_resident_content", "apply_remote_placement",
      "apply_remote_tombstone", "dehydrate_residency", "preserve_conflict", "resolve_local_conflict",
      "upload_content", "create_remote_folder", "rename_remote_item", "move_remote_item", "delete_remote_item",
      "reconcile_mutation");
}

enum class NamespaceRestorationKind : std::uint8_t { relocate_same_link, restore_existing_exact_link };
constexpr auto json_shape(std::type_identity<NamespaceRestorationKind>) {
  return json::unit_enum<NamespaceRestorationKind>("NamespaceRestorationKind", "relocate_same_link",
                                                   "restore_existing_exact_link");
}

// The variants of an operation payload. Every one carries a body, so a bare
// name is refused.
enum class OperationPayloadVariant : std::uint8_t {
  metadata,
  local_mutation_plan_v1,
  placeholder_materialization,
  transfer_progress,
  upload_content,
  mutation_echo_handoff_v1,
  namespace_restoration_v1,
  directory_delete_cancellation_v1,
  conflict,
  local_conflict_resolution_v1,
};
inline constexpr std::array<std::string_view, 10> operation_payload_variant_names = {
    "Metadata",         "LocalMutationPlanV1",   "PlaceholderMaterialization", "TransferProgress",
    "UploadContent",    "MutationEchoHandoffV1", "NamespaceRestorationV1",     "DirectoryDeleteCancellationV1",
    "Conflict",         "LocalConflictResolutionV1"};
std::string_view word(OperationPayloadVariant v) noexcept;

// An operation payload with its body kept as read. Only the variant name is
// decoded here: each body is its own document, read by its owner with
// json::from_value on `body`.
struct RawOperationPayload {
  OperationPayloadVariant variant = OperationPayloadVariant::metadata;
  json::Value body;

  friend bool operator==(const RawOperationPayload&, const RawOperationPayload&) = default;
};

}  // namespace velmora::core


template <>
struct velmora::core::json::Codec<velmora::core::RawOperationPayload> {
  static Result<RawOperationPayload> read(const Value& v);
  static void write(Writer& w, const RawOperationPayload& p);
};
