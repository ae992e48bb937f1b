#pragma once

// The one-statement reads over conflict families, recovery registrations and
// preservation checkpoints that the remote-apply transactions and the
// preservation work run inside their own transactions. Each read takes the
// first row (the finders order by the conflict id, so the answer does not
// depend on the query plan) and lets "no row" reach its caller as the
// frame's no-rows failure: whether absence is an answer is the caller's.
// None writes.
//
// A conflict's tail generation is the generation its `active_tail_generation`
// names; it is verified once its platform identity and complete fingerprint
// are set and it is detached from the original. A conflict is still frozen
// while its `frozen_local_sequence` is the item's current local change
// sequence (a clean item and its conflict both hold none, which matches).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace conflict_read_sql {

inline constexpr sql::ConstText frozen_sequence =
    " AND conflict.frozen_local_sequence IS state.local_change_sequence";

// A metadata-only conflict of the apply at ?1..?4 that has opened nothing yet.
inline constexpr sql::ConstText open_metadata_conflict_head =
    "SELECT conflict.conflict_id FROM conflict_records AS conflict JOIN item_runtime_states AS state"
    " ON state.root_key=conflict.root_key AND state.item_id=conflict.item_id"
    " WHERE conflict.root_key=?1 AND conflict.item_id=?2 AND conflict.apply_operation_id=?3"
    " AND conflict.pending_revision=?4 AND conflict.conflict_kind='metadata_only'" +
    frozen_sequence +
    " AND conflict.preservation_operation_id IS NULL AND conflict.upload_operation_id IS NULL"
    " AND conflict.selected_conflict_placement_json IS NULL"
    " AND NOT EXISTS(SELECT 1 FROM conflict_generations AS generation"
    " WHERE generation.root_key=conflict.root_key AND generation.conflict_id=conflict.conflict_id)";

inline constexpr auto find_open_metadata_conflict_applying_text =
    open_metadata_conflict_head +
    " AND conflict.conflict_state='applying_remote_original' ORDER BY conflict.conflict_id LIMIT 1";
inline constexpr std::string_view find_open_metadata_conflict_applying = find_open_metadata_conflict_applying_text;

inline constexpr auto find_open_metadata_conflict_detected_text =
    open_metadata_conflict_head + " AND conflict.conflict_state='detected' ORDER BY conflict.conflict_id LIMIT 1";
inline constexpr std::string_view find_open_metadata_conflict_detected = find_open_metadata_conflict_detected_text;

inline constexpr sql::ConstText verified_tail =
    " AND tail.verified_platform_identity IS NOT NULL AND tail.verified_complete_fingerprint IS NOT NULL"
    " AND tail.detached_from_original=1";

inline constexpr sql::ConstText conflict_with_tail =
    " FROM conflict_records AS conflict JOIN item_runtime_states AS state"
    " ON state.root_key=conflict.root_key AND state.item_id=conflict.item_id"
    " JOIN conflict_generations AS tail ON tail.root_key=conflict.root_key AND tail.conflict_id=conflict.conflict_id"
    " AND tail.generation=conflict.active_tail_generation";

inline constexpr auto find_verified_conflict_copy_upload_text =
    "SELECT conflict.conflict_id,conflict.upload_operation_id" + conflict_with_tail +
    " WHERE conflict.root_key=?1 AND conflict.item_id=?2 AND conflict.apply_operation_id=?3"
    " AND conflict.pending_revision=?4 AND conflict.conflict_state='applying_remote_original'" +
    frozen_sequence + " AND conflict.upload_operation_id IS NOT NULL" + verified_tail +
    " ORDER BY conflict.conflict_id LIMIT 1";
inline constexpr std::string_view find_verified_conflict_copy_upload = find_verified_conflict_copy_upload_text;

// The local copy is durable and detached, its name is reserved where the
// conflict placed it, and either no preservation checkpoint stands behind
// the copy (then it must differ from the base), or exactly one durable
// recovery record of the checkpoint's operation matches a succeeded
// preservation of this generation while the apply has not started.
inline constexpr auto find_durable_conflict_ready_for_apply_text =
    "SELECT conflict.conflict_id" + conflict_with_tail +
    " JOIN namespace_reservations AS reservation ON reservation.root_key=conflict.root_key"
    " AND reservation.reservation_owner_kind='conflict' AND reservation.reservation_owner_id=conflict.conflict_id"
    " WHERE conflict.root_key=?1 AND conflict.item_id=?2 AND conflict.apply_operation_id=?3"
    " AND conflict.pending_revision=?4" +
    frozen_sequence + " AND conflict.conflict_state='local_copy_durable'" + verified_tail +
    " AND tail.verified_platform_identity<>tail.planned_local_object_identity"
    " AND json_valid(conflict.selected_conflict_placement_json)"
    " AND reservation.selected_name=json_extract(conflict.selected_conflict_placement_json,'$.selected_name')"
    " AND reservation.collision_key=json_extract(conflict.selected_conflict_placement_json,'$.collision_key')"
    " AND ((NOT EXISTS(SELECT 1 FROM preservation_checkpoints AS checkpoint"
    " WHERE checkpoint.root_key=conflict.root_key AND checkpoint.operation_id=tail.preservation_operation_id)"
    " AND tail.verified_complete_fingerprint IS NOT conflict.base_fingerprint)"
    " OR EXISTS(SELECT 1 FROM preservation_checkpoints AS checkpoint"
    " JOIN operation_attempts AS preserved ON preserved.root_key=checkpoint.root_key"
    " AND preserved.operation_id=checkpoint.operation_id AND preserved.attempt_number=checkpoint.attempt_number"
    " JOIN recovery_records AS recovery ON recovery.root_key=checkpoint.root_key"
    " AND recovery.operation_id=checkpoint.operation_id"
    " WHERE checkpoint.root_key=conflict.root_key AND checkpoint.operation_id=tail.preservation_operation_id"
    " AND checkpoint.family_id=conflict.conflict_id AND checkpoint.family_generation=tail.generation"
    " AND checkpoint.operation_revision=tail.active_operation_revision"
    " AND checkpoint.frozen_local_sequence=conflict.frozen_local_sequence"
    " AND checkpoint.phase='local_copy_durable' AND preserved.state='succeeded'"
    " AND recovery.conflict_id=conflict.conflict_id AND recovery.family_generation=tail.generation"
    " AND recovery.operation_revision=tail.active_operation_revision"
    " AND recovery.destination_identity=checkpoint.destination_identity"
    " AND recovery.new_local_object_identity=checkpoint.new_local_object_identity"
    " AND recovery.resolution_state='durable'"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS apply WHERE apply.root_key=conflict.root_key"
    " AND apply.operation_id=conflict.apply_operation_id AND apply.attempt_number=0 AND apply.state='runnable')"
    " GROUP BY checkpoint.operation_id HAVING COUNT(*)=1))"
    " ORDER BY conflict.conflict_id LIMIT 1";
inline constexpr std::string_view find_durable_conflict_ready_for_apply = find_durable_conflict_ready_for_apply_text;

// ?1..?10: the checkpoint's root, operation, idempotency key, attempt, item,
// revision, link token, identity generation, effect and expected prior
// presence, in that order.
inline constexpr std::string_view load_acknowledged_apply_item_state =
    "SELECT state.pending_revision,state.pending_remote_action,state.local_mutation_state,state.conflict_state,"
    "link.identity_generation,link.link_token,state.content_presence,state.content_version,"
    "state.content_bound_revision,state.content_fingerprint,"
    "(SELECT conflict.conflict_id FROM conflict_records AS conflict WHERE conflict.root_key=checkpoint.root_key"
    " AND conflict.item_id=checkpoint.item_id AND conflict.apply_operation_id=checkpoint.operation_id"
    " AND conflict.conflict_kind='metadata_only' AND conflict.conflict_state='applying_remote_original'"
    " AND conflict.pending_revision=state.pending_revision"
    " AND conflict.frozen_local_sequence IS state.local_change_sequence"
    " AND conflict.preservation_operation_id IS NULL AND conflict.upload_operation_id IS NULL"
    " AND NOT EXISTS(SELECT 1 FROM conflict_generations AS generation"
    " WHERE generation.root_key=conflict.root_key AND generation.conflict_id=conflict.conflict_id)"
    " ORDER BY conflict.conflict_id LIMIT 1)"
    " FROM remote_apply_checkpoints AS checkpoint JOIN item_runtime_states AS state"
    " ON state.root_key=checkpoint.root_key AND state.item_id=checkpoint.item_id"
    " JOIN platform_item_links AS link ON link.root_key=checkpoint.root_key AND link.item_id=checkpoint.item_id"
    " WHERE checkpoint.root_key=?1 AND checkpoint.operation_id=?2 AND checkpoint.idempotency_key=?3"
    " AND checkpoint.attempt_number=?4 AND checkpoint.item_id=?5 AND checkpoint.revision=?6"
    " AND checkpoint.link_token=?7 AND checkpoint.identity_generation=?8 AND checkpoint.effect=?9"
    " AND checkpoint.expected_prior_presence=?10 AND checkpoint.phase='platform_acknowledged'"
    " AND checkpoint.terminal_disposition IS NULL AND state.pending_revision>?6"
    " AND state.pending_remote_action<>'none'";

// ---- recovery registrations (one row per root at most) ----

// ?1 is bound as one text value.
inline constexpr std::string_view load_active_recovery_directory =
    "SELECT registration.directory_identity FROM recovery_registrations AS registration"
    " JOIN sync_root_platforms AS platform ON platform.root_key=registration.root_key"
    " AND platform.platform='windows'"
    " WHERE registration.root_key=?1 AND registration.state='active' AND length(registration.directory_identity)>0"
    " AND length(platform.registration_tag)=16 AND platform.provider_registration_version>0";

inline constexpr std::string_view load_recovery_registration_state =
    "SELECT state,candidate_ordinal,marker_token,work_revision FROM recovery_registrations"
    " WHERE root_key=?1 AND authority_generation=?2";

inline constexpr std::string_view load_started_pending_registration =
    "SELECT registration_generation,marker_token,marker_version,candidate_ordinal FROM recovery_registrations"
    " WHERE root_key=?1 AND authority_generation=?2 AND state='pending' AND registration_effect_started=1"
    " AND work_revision=?3";

inline constexpr std::string_view load_registration_ordinal =
    "SELECT candidate_ordinal,work_revision FROM recovery_registrations WHERE root_key=?1 AND authority_generation=?2";

// ---- preservation checkpoints (one row per root and operation) ----

// The operation id is compared as text whatever it was bound as.
inline constexpr std::string_view load_preservation_phase =
    "SELECT phase FROM preservation_checkpoints"
    " WHERE root_key=?1 AND authority_generation=?2 AND operation_id=CAST(?3 AS TEXT)";

inline constexpr sql::ConstText checkpoint_at_work_revision =
    " FROM preservation_checkpoints WHERE root_key=?1 AND authority_generation=?2 AND operation_id=?3"
    " AND work_revision=?4";

inline constexpr auto load_preservation_cleanup_text =
    "SELECT destination_identity,cleanup_revision" + checkpoint_at_work_revision + " AND cleanup_revision IS NOT NULL";
inline constexpr std::string_view load_preservation_cleanup = load_preservation_cleanup_text;

inline constexpr auto load_preservation_dispatch_text =
    "SELECT phase,dispatch_started_phase,selected_parent_identity,operation_creation_token" +
    checkpoint_at_work_revision;
inline constexpr std::string_view load_preservation_dispatch = load_preservation_dispatch_text;

inline constexpr auto load_preservation_outcome_facts_text =
    "SELECT attempt_effect_started,destination_identity,cleanup_revision,failure_category,retirement_disposition" +
    checkpoint_at_work_revision;
inline constexpr std::string_view load_preservation_outcome_facts = load_preservation_outcome_facts_text;

inline constexpr auto load_started_preservation_attempt_text =
    "SELECT attempt_number,family_id,family_generation,operation_revision,lease_generation,frozen_source_identity,"
    "frozen_fingerprint" +
    checkpoint_at_work_revision + " AND attempt_effect_started=1 AND dispatch_started_phase=?5";
inline constexpr std::string_view load_started_preservation_attempt = load_started_preservation_attempt_text;

inline constexpr std::string_view load_preservation_parent_selection =
    "SELECT conflict.selected_recovery_placement_json IS NOT NULL,checkpoint.selected_parent_kind,"
    "checkpoint.selected_parent_identity,checkpoint.selected_parent_link_token,"
    "checkpoint.selected_parent_identity_generation,scope.virtual_path"
    " FROM preservation_checkpoints AS checkpoint JOIN conflict_records AS conflict"
    " ON conflict.root_key=checkpoint.root_key AND conflict.conflict_id=checkpoint.family_id"
    " JOIN sync_scopes AS scope ON scope.root_key=conflict.root_key AND scope.scope_id=conflict.scope_id"
    " WHERE checkpoint.root_key=?1 AND checkpoint.authority_generation=?2 AND checkpoint.operation_id=?3";

}  // namespace conflict_read_sql

// ---- row records, one reader each ----

struct VerifiedConflictCopyUpload {
  std::string conflict_id;
  std::string upload_operation_id;

  friend bool operator==(const VerifiedConflictCopyUpload&, const VerifiedConflictCopyUpload&) = default;
};
sql::Result<VerifiedConflictCopyUpload> read_verified_conflict_copy_upload(const sql::Row& row);

// The item, its link and the open metadata-only conflict of an acknowledged
// apply that a newer remote revision overtook.
struct AcknowledgedApplyItemState {
  std::int64_t pending_revision = 0;
  PendingRemoteAction pending_remote_action = PendingRemoteAction::none;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
  ConflictState conflict_state = ConflictState::none;
  std::int64_t link_identity_generation = 0;
  sql::Bytes link_token;
  ContentPresence content_presence = ContentPresence::online_only;
  std::optional<std::int64_t> content_version;
  std::optional<std::int64_t> content_bound_revision;
  std::optional<std::string> content_fingerprint;
  std::optional<std::string> conflict_id;
};
sql::Result<AcknowledgedApplyItemState> read_acknowledged_apply_item_state(const sql::Row& row);

struct RecoveryRegistrationWorkState {
  std::string state;
  std::int64_t candidate_ordinal = 0;
  sql::Bytes marker_token;
  std::int64_t work_revision = 0;
};
sql::Result<RecoveryRegistrationWorkState> read_recovery_registration_state(const sql::Row& row);

struct StartedPendingRegistration {
  std::int64_t registration_generation = 0;
  sql::Bytes marker_token;
  std::int64_t marker_version = 0;
  std::int64_t candidate_ordinal = 0;
};
sql::Result<StartedPendingRegistration> read_started_pending_registration(const sql::Row& row);

struct RegistrationOrdinal {
  std::int64_t candidate_ordinal = 0;
  std::int64_t work_revision = 0;
};
sql::Result<RegistrationOrdinal> read_registration_ordinal(const sql::Row& row);

struct PreservationCleanup {
  sql::Bytes destination_identity;
  std::int64_t cleanup_revision = 0;
};
sql::Result<PreservationCleanup> read_preservation_cleanup(const sql::Row& row);

struct PreservationDispatch {
  std::string phase;
  std::optional<std::string> dispatch_started_phase;
  sql::Bytes selected_parent_identity;
  std::optional<sql::Bytes> operation_creation_token;
};
sql::Result<PreservationDispatch> read_preservation_dispatch(const sql::Row& row);

struct PreservationOutcomeFacts {
  std::int64_t attempt_effect_started = 0;
  std::optional<sql::Bytes> destination_identity;
  std::optional<std::int64_t> cleanup_revision;
  std::optional<std::string> failure_category;
  std::optional<std::string> retirement_disposition;
};
sql::Result<PreservationOutcomeFacts> read_preservation_outcome_facts(const sql::Row& row);

struct StartedPreservationAttempt {
  std::int64_t attempt_number = 0;
  std::string family_id;
  std::int64_t family_generation = 0;
  std::int64_t operation_revision = 0;
  std::int64_t lease_generation = 0;
  sql::Bytes frozen_source_identity;
  std::string frozen_fingerprint;
};
sql::Result<StartedPreservationAttempt> read_started_preservation_attempt(const sql::Row& row);

struct PreservationParentSelection {
  bool has_selected_recovery_placement = false;
  std::string selected_parent_kind;
  sql::Bytes selected_parent_identity;
  std::optional<sql::Bytes> selected_parent_link_token;
  std::optional<std::int64_t> selected_parent_identity_generation;
  std::string scope_virtual_path;
};
sql::Result<PreservationParentSelection> read_preservation_parent_selection(const sql::Row& row);

// ---- the conflict finders, which answer one conflict id ----

// ?1..?4 of the finders above.
struct ConflictApplyKey {
  const RootKey& root_key;
  std::string_view item_id;
  std::string_view apply_operation_id;
  std::int64_t pending_revision = 0;
};

// Runs one of the three finders whose only column is the conflict id.
sql::Result<std::string> find_conflict_id(sql::Connection& conn, std::string_view finder, const ConflictApplyKey& key);

}  // namespace velmora::core
