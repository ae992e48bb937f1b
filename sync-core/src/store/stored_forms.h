#pragma once

// The enum vocabularies of the JSON documents the store keeps in text
// columns. Each list is in declaration order, which is also the enum's
// numbering; a writer produces exactly these words and a reader accepts a
// word as a string or as a one-key object {"word": null}, nothing else. SQL
// statements compare stored words directly, so the words are a storage
// contract.

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/shape.h"

namespace velmora::core {

// How an upload's checksums were computed. Stored as the "contract" member of
// the contract object (the object's other members are the contract's fields).
enum class UploadChecksumContractKind : std::uint8_t { ordered_multipart_md5_v1 };
constexpr auto json_shape(std::type_identity<UploadChecksumContractKind>) {
  return json::unit_enum<UploadChecksumContractKind>("UploadChecksumContract", "ordered_multipart_md5_v1");
}
inline constexpr std::string_view upload_checksum_contract_tag = "contract";
// The kind of a contract given as an object (its "contract" member) or as an
// array (its first element); only a string names it.
json::Result<UploadChecksumContractKind> read_upload_checksum_contract_kind(const json::Value& contract);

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

enum class ItemKind : std::uint8_t { file, folder };
constexpr auto json_shape(std::type_identity<ItemKind>) {
  return json::unit_enum<ItemKind>("ItemKind", "file", "folder");
}

enum class PlaceholderMaterializationMode : std::uint8_t {
  create_if_missing,
  inspect_only,
  bind_existing_resident,
  restore_existing_exact_link,
};
constexpr auto json_shape(std::type_identity<PlaceholderMaterializationMode>) {
  return json::unit_enum<PlaceholderMaterializationMode>("PlaceholderMaterializationMode", "CreateIfMissing",
                                                         "InspectOnly", "BindExistingResident",
                                                         "RestoreExistingExactLink");
}

enum class RemoteApplyTaskEffect : std::uint8_t {
  update_online_only,
  invalidate_online_only,
  refresh_resident,
  relocate_same_link,
  remove_same_link,
  dehydrate_residency,
};
constexpr auto json_shape(std::type_identity<RemoteApplyTaskEffect>) {
  return json::unit_enum<RemoteApplyTaskEffect>("RemoteApplyTaskEffect", "UpdateOnlineOnly", "InvalidateOnlineOnly",
                                                "RefreshResident", "RelocateSameLink", "RemoveSameLink",
                                                "DehydrateResidency");
}

enum class PlaceholderItemKind : std::uint8_t { file, folder };
constexpr auto json_shape(std::type_identity<PlaceholderItemKind>) {
  return json::unit_enum<PlaceholderItemKind>("PlaceholderItemKind", "File", "Folder");
}

// The guards of a remote-apply task; only ExpectedRevision carries a value.
namespace precondition {
struct ItemActive {
  friend bool operator==(const ItemActive&, const ItemActive&) = default;
};
struct ExpectedRevision {
  std::uint64_t revision = 0;
  friend bool operator==(const ExpectedRevision&, const ExpectedRevision&) = default;
};
struct ParentPlacementResolvable {
  friend bool operator==(const ParentPlacementResolvable&, const ParentPlacementResolvable&) = default;
};
struct NoDurableLink {
  friend bool operator==(const NoDurableLink&, const NoDurableLink&) = default;
};
struct TargetVacant {
  friend bool operator==(const TargetVacant&, const TargetVacant&) = default;
};
struct CanonicalTargetInspection {
  friend bool operator==(const CanonicalTargetInspection&, const CanonicalTargetInspection&) = default;
};
}  // namespace precondition

struct RemoteApplyPrecondition
    : std::variant<precondition::ItemActive, precondition::ExpectedRevision, precondition::ParentPlacementResolvable,
                   precondition::NoDurableLink, precondition::TargetVacant, precondition::CanonicalTargetInspection> {
  using variant::variant;
  friend bool operator==(const RemoteApplyPrecondition&, const RemoteApplyPrecondition&) = default;
};
constexpr auto json_shape(std::type_identity<RemoteApplyPrecondition>) {
  return json::tagged<RemoteApplyPrecondition>(
      "RemoteApplyPrecondition", json::unit("ItemActive"),
      json::newtype<&precondition::ExpectedRevision::revision>("ExpectedRevision"),
      json::unit("ParentPlacementResolvable"), json::unit("NoDurableLink"), json::unit("TargetVacant"),
      json::unit("CanonicalTargetInspection"));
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

enum class DirectoryDeleteParentProof : std::uint8_t { native_completion_and_rooted_parent_absence };
constexpr auto json_shape(std::type_identity<DirectoryDeleteParentProof>) {
  return json::unit_enum<DirectoryDeleteParentProof>("DirectoryDeleteParentProof",
                                                     "NativeCompletionAndRootedParentAbsence");
}

enum class RootPlatformState : std::uint8_t {
  current,
  registration_pending,
  retirement_pending,
  retired,
  disconnect_uncertain,
};
constexpr auto json_shape(std::type_identity<RootPlatformState>) {
  return json::unit_enum<RootPlatformState>("RootPlatformState", "current", "registration_pending",
                                            "retirement_pending", "retired", "disconnect_uncertain");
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
