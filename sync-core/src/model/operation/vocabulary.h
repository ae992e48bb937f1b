#pragma once

// The operation model's stored vocabularies: intents, durabilities, payload
// variants and the enums their payloads carry. The words are a storage
// contract (SQL compares them directly).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "model/json/shape.h"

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

// What an operation does. The word is the stored and JSON form; the
// numbering is the declaration order.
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

inline constexpr std::size_t operation_intent_count = 18;
std::string_view word(OperationIntent intent) noexcept;
std::optional<OperationIntent> operation_intent_from_word(std::string_view text) noexcept;

// Which executor runs an operation; a function of the intent, stored in the
// task row beside the definition.
enum class ExecutorFamily : std::uint8_t { metadata, platform, transfer, mutation };
std::string_view word(ExecutorFamily family) noexcept;
std::optional<ExecutorFamily> executor_family_from_word(std::string_view text) noexcept;
ExecutorFamily executor_family_of(OperationIntent intent) noexcept;

// A folder creation, rename, move or delete the remote service is asked to
// make: its acknowledgement waits for the echo of the change.
constexpr bool is_namespace_mutation(OperationIntent intent) noexcept {
  return intent == OperationIntent::create_remote_folder || intent == OperationIntent::rename_remote_item ||
         intent == OperationIntent::move_remote_item || intent == OperationIntent::delete_remote_item;
}

// Dispatch lanes, most urgent first. Operations made from planned items run
// in the background lane.
enum class OperationLane : std::uint8_t {
  p0_deadline,
  p1_interactive,
  p2_safety,
  p3_user_mutation,
  p4_background,
};
std::string_view word(OperationLane lane) noexcept;
// Nothing for a text outside the five words: invalid stored data to the caller.
std::optional<OperationLane> operation_lane_from_word(std::string_view text) noexcept;

// The state of one attempt of an operation. The order is the stored order.
enum class AttemptState : std::uint8_t {
  pending,
  runnable,
  running,
  waiting_retry,
  blocked,
  succeeded,
  terminal_failed,
  cancelled,
};
std::string_view word(AttemptState state) noexcept;
std::optional<AttemptState> attempt_state_from_word(std::string_view text) noexcept;
constexpr bool is_finished(AttemptState state) noexcept {
  return state == AttemptState::succeeded || state == AttemptState::terminal_failed ||
         state == AttemptState::cancelled;
}

// The category recorded with a failed, retried, blocked or cancelled attempt,
// in the reader's code order. The journal writes a few words of its own
// ("precondition_failed", "execution_failed", "source_changed",
// "local_delete_superseded") that are not categories and do not read back.
enum class AttemptFailureCategory : std::uint8_t {
  interrupted,
  download_traffic_blocked,
  offline,
  retryable,
  callback_lost,
  reconcile_mutation,
  namespace_changes_required,
  namespace_restoration_required,
  dependency,
  local_collision,
  quota,
  permission,
  persistently_open,
  capability_disabled,
  remote_metadata_invalidated,
  remote_session_reset,
  local_mutation_superseded,
  directory_delete_cancelled,
};
std::string_view word(AttemptFailureCategory category) noexcept;
// Reads the category words and three older words kept as aliases
// ("preparation_transport_before_storage" and "source_invalidated_before_storage"
// as retryable, "source_superseded_before_storage" as local_mutation_superseded);
// nothing for any other text.
std::optional<AttemptFailureCategory> attempt_failure_category_from_word(std::string_view text) noexcept;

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

}  // namespace velmora::core

