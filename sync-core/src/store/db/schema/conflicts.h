#pragma once

// Schema objects of conflicts, recovery and preservation.

#include <string_view>

namespace velmora::core::schema {

// One conflict family. The placement documents test validity before kind, so
// malformed text fails the check instead of raising a JSON error; the
// nullable ones are tested only when present.
inline constexpr std::string_view conflict_records = R"sql(CREATE TABLE conflict_records (
  conflict_id TEXT PRIMARY KEY CHECK (length(conflict_id) BETWEEN 1 AND 1024),
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL CHECK (length(item_id) BETWEEN 1 AND 1024),
  scope_id TEXT NOT NULL CHECK (length(scope_id) BETWEEN 1 AND 1024),
  local_identity BLOB CHECK (length(local_identity) BETWEEN 1 AND 4096),
  conflict_kind TEXT NOT NULL CHECK (length(conflict_kind) BETWEEN 1 AND 128),
  conflict_state TEXT NOT NULL CHECK (conflict_state IN ('detected', 'preservation_pending', 'preserving_local', 'local_copy_durable', 'applying_remote_original', 'copy_upload_pending', 'recovery_only', 'resolved', 'blocked_preserving_original')),
  source_events_json TEXT NOT NULL CHECK (json_valid(source_events_json) AND json(source_events_json) = source_events_json AND json_type(source_events_json) = 'array' AND length(source_events_json) BETWEEN 2 AND 65536),
  base_revision INTEGER CHECK (base_revision >= 0),
  base_fingerprint TEXT CHECK (length(base_fingerprint) BETWEEN 1 AND 1024),
  pending_revision INTEGER CHECK (pending_revision >= 0),
  pending_fingerprint TEXT CHECK (length(pending_fingerprint) BETWEEN 1 AND 1024),
  frozen_local_sequence INTEGER CHECK (frozen_local_sequence >= 0),
  protected_desired_placement_json TEXT CHECK (protected_desired_placement_json IS NULL OR (json_valid(protected_desired_placement_json) AND json(protected_desired_placement_json) = protected_desired_placement_json AND CASE WHEN json_valid(protected_desired_placement_json) THEN json_type(protected_desired_placement_json) = 'object' ELSE 0 END AND length(protected_desired_placement_json) BETWEEN 2 AND 65536)),
  selected_conflict_placement_json TEXT CHECK (selected_conflict_placement_json IS NULL OR (json_valid(selected_conflict_placement_json) AND json(selected_conflict_placement_json) = selected_conflict_placement_json AND CASE WHEN json_valid(selected_conflict_placement_json) THEN json_type(selected_conflict_placement_json) = 'object' ELSE 0 END AND length(selected_conflict_placement_json) BETWEEN 2 AND 65536)),
  selected_recovery_placement_json TEXT CHECK (selected_recovery_placement_json IS NULL OR (json_valid(selected_recovery_placement_json) AND json(selected_recovery_placement_json) = selected_recovery_placement_json AND CASE WHEN json_valid(selected_recovery_placement_json) THEN json_type(selected_recovery_placement_json) = 'object' ELSE 0 END AND length(selected_recovery_placement_json) BETWEEN 2 AND 65536)),
  preservation_operation_id TEXT,
  apply_operation_id TEXT,
  upload_operation_id TEXT,
  milestones INTEGER NOT NULL DEFAULT 0 CHECK (milestones >= 0),
  blocking_reason TEXT CHECK (length(blocking_reason) <= 1024),
  resolution_reason TEXT CHECK (length(resolution_reason) <= 1024),
  base_content_version INTEGER CHECK (base_content_version > 0),
  active_tail_generation INTEGER CHECK (active_tail_generation BETWEEN 1 AND 16),
  collision_snapshot_required INTEGER NOT NULL DEFAULT 0 CHECK (collision_snapshot_required IN (0, 1)),
  collision_detected_timestamp TEXT CHECK (length(collision_detected_timestamp) = 19),
  conflict_original_name TEXT CHECK (length(conflict_original_name) BETWEEN 1 AND 1024),
  remote_source_position INTEGER CHECK (remote_source_position > 0),
  UNIQUE (root_key, conflict_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE CASCADE,
  FOREIGN KEY (root_key, preservation_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, apply_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, upload_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  CHECK ((base_revision IS NULL AND base_content_version IS NULL AND base_fingerprint IS NULL)
    OR COALESCE(base_revision >= 0 AND base_content_version > 0 AND base_fingerprint IS NOT NULL, 0))
))sql";

// One numbered generation of a family; each later generation names the one
// before it, so the chain has no gaps.
inline constexpr std::string_view conflict_generations = R"sql(CREATE TABLE conflict_generations (
  root_key TEXT NOT NULL,
  conflict_id TEXT NOT NULL,
  item_id TEXT NOT NULL CHECK (length(item_id) BETWEEN 1 AND 1024),
  generation INTEGER NOT NULL CHECK (generation BETWEEN 1 AND 16),
  predecessor_generation INTEGER CHECK (predecessor_generation > 0),
  frozen_local_sequence INTEGER NOT NULL CHECK (frozen_local_sequence >= 0),
  generation_state TEXT NOT NULL CHECK (generation_state IN ('detected', 'preservation_pending', 'preserving_local', 'local_copy_durable', 'applying_remote_original', 'copy_upload_pending', 'recovery_only', 'resolved', 'blocked_preserving_original')),
  planned_local_object_identity BLOB NOT NULL CHECK (length(planned_local_object_identity) = 37),
  active_operation_revision INTEGER NOT NULL CHECK (active_operation_revision BETWEEN 1 AND 9223372036854775806),
  preservation_operation_id TEXT,
  apply_operation_id TEXT,
  upload_operation_id TEXT,
  verified_platform_identity BLOB CHECK (length(verified_platform_identity) = 32),
  verified_complete_fingerprint TEXT CHECK (length(verified_complete_fingerprint) = 64),
  detached_from_original INTEGER CHECK (detached_from_original = 1),
  PRIMARY KEY (root_key, conflict_id, generation),
  UNIQUE (root_key, item_id, generation),
  FOREIGN KEY (root_key, conflict_id) REFERENCES conflict_records (root_key, conflict_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, preservation_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, apply_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, upload_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  CHECK ((generation = 1 AND predecessor_generation IS NULL) OR (generation > 1 AND predecessor_generation IS generation - 1)),
  CHECK ((preservation_operation_id IS NULL AND apply_operation_id IS NULL AND upload_operation_id IS NULL)
    OR (preservation_operation_id IS NOT NULL AND apply_operation_id IS NOT NULL AND upload_operation_id IS NOT NULL)),
  CHECK ((verified_platform_identity IS NULL AND verified_complete_fingerprint IS NULL AND detached_from_original IS NULL)
    OR (verified_platform_identity IS NOT NULL AND verified_complete_fingerprint IS NOT NULL AND detached_from_original IS NOT NULL))
))sql";

// A preserved local copy shown to the user. Its destination parent is named
// in exactly one form (scope path, or platform identity with link and
// generation) or not at all.
inline constexpr std::string_view recovery_records = R"sql(CREATE TABLE recovery_records (
  recovery_id TEXT PRIMARY KEY CHECK (length(recovery_id) BETWEEN 1 AND 1024),
  root_key TEXT NOT NULL,
  authority_generation INTEGER NOT NULL DEFAULT 1 CHECK (authority_generation > 0),
  conflict_id TEXT NOT NULL,
  family_generation INTEGER NOT NULL CHECK (family_generation BETWEEN 1 AND 16),
  operation_id TEXT NOT NULL CHECK (length(operation_id) BETWEEN 1 AND 1024),
  operation_revision INTEGER NOT NULL CHECK (operation_revision > 0),
  record_kind TEXT NOT NULL CHECK (record_kind IN ('ordinary', 'recovery_only')),
  destination_identity BLOB NOT NULL CHECK (length(destination_identity) = 32),
  new_local_object_identity BLOB NOT NULL CHECK (length(new_local_object_identity) = 32),
  notification_state TEXT NOT NULL CHECK (notification_state IN ('visible', 'dismissed')),
  link_validity TEXT NOT NULL CHECK (link_validity IN ('valid', 'detached', 'unknown')),
  resolution_state TEXT NOT NULL CHECK (resolution_state IN ('durable', 'resolved', 'blocked')),
  destination_parent_scope_virtual_path TEXT CHECK (length(destination_parent_scope_virtual_path) BETWEEN 1 AND 4096),
  destination_parent_platform_local_identity BLOB CHECK (length(destination_parent_platform_local_identity) = 32),
  destination_parent_link_token BLOB CHECK (length(destination_parent_link_token) = 32),
  destination_parent_identity_generation INTEGER CHECK (destination_parent_identity_generation > 0),
  UNIQUE (root_key, operation_id),
  UNIQUE (root_key, conflict_id, family_generation),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, conflict_id, family_generation) REFERENCES conflict_generations (root_key, conflict_id, generation) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, operation_id) REFERENCES preservation_checkpoints (root_key, operation_id) ON DELETE RESTRICT,
  CHECK ((destination_parent_scope_virtual_path IS NULL AND destination_parent_platform_local_identity IS NULL AND destination_parent_link_token IS NULL AND destination_parent_identity_generation IS NULL)
    OR (destination_parent_scope_virtual_path IS NOT NULL AND destination_parent_platform_local_identity IS NULL AND destination_parent_link_token IS NULL AND destination_parent_identity_generation IS NULL)
    OR (destination_parent_scope_virtual_path IS NULL AND destination_parent_platform_local_identity IS NOT NULL AND destination_parent_link_token IS NOT NULL AND destination_parent_identity_generation IS NOT NULL))
))sql";

// A root's recovery area registration: only an active one has a place.
inline constexpr std::string_view recovery_registrations = R"sql(CREATE TABLE recovery_registrations (
  root_key TEXT PRIMARY KEY,
  authority_generation INTEGER NOT NULL DEFAULT 1 CHECK (authority_generation > 0),
  state TEXT NOT NULL CHECK (state IN ('pending', 'active', 'parked', 'retired', 'exhausted')),
  registration_generation INTEGER NOT NULL CHECK (registration_generation > 0),
  marker_token BLOB NOT NULL CHECK (length(marker_token) = 32),
  marker_version INTEGER NOT NULL CHECK (marker_version IN (1, 2)),
  candidate_ordinal INTEGER NOT NULL CHECK (candidate_ordinal BETWEEN 1 AND 1024),
  registration_effect_started INTEGER NOT NULL DEFAULT 0 CHECK (registration_effect_started IN (0, 1)),
  work_revision INTEGER NOT NULL DEFAULT 1 CHECK (work_revision > 0),
  retirement_disposition TEXT CHECK (retirement_disposition IN ('registration_waiting_retired', 'cancelled_pre_effect_authority_retired')),
  recovery_area_path TEXT CHECK (length(recovery_area_path) BETWEEN 1 AND 4096),
  directory_identity BLOB CHECK (length(directory_identity) = 32),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT,
  CHECK (CASE WHEN state = 'active' THEN recovery_area_path IS NOT NULL AND directory_identity IS NOT NULL
    ELSE recovery_area_path IS NULL AND directory_identity IS NULL END)
))sql";

// The total order of preservation work across roots; the unique index on the
// eight ordering columns keeps any two items from tying.
inline constexpr std::string_view preservation_work_items = R"sql(CREATE TABLE preservation_work_items (
  work_id BLOB PRIMARY KEY CHECK (length(work_id) = 32),
  work_kind TEXT NOT NULL CHECK (work_kind IN ('registration', 'cleanup', 'preservation', 'finalization')),
  eligibility_state TEXT NOT NULL CHECK (eligibility_state IN ('eligible', 'started', 'parked', 'retired', 'committed')),
  priority_class INTEGER NOT NULL CHECK (priority_class BETWEEN 0 AND 3),
  root_key TEXT NOT NULL,
  authority_generation INTEGER NOT NULL CHECK (authority_generation > 0),
  work_family_key BLOB NOT NULL CHECK (length(work_family_key) = 32),
  family_generation_sort INTEGER NOT NULL CHECK (family_generation_sort >= 0),
  operation_sort_key BLOB NOT NULL CHECK (length(operation_sort_key) BETWEEN 1 AND 1024),
  registration_ordinal_sort INTEGER NOT NULL CHECK (registration_ordinal_sort BETWEEN 0 AND 1024),
  work_revision INTEGER NOT NULL CHECK (work_revision > 0),
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT
))sql";

// Progress of one preserving operation. The selected parent's default is the
// root directory: an unfilled folder PlatformKey ("VLWK", format 1, kind 2),
// a zero root incarnation and a zero root tag. The destination facts
// accumulate with the phase and "blocked" carries none.
inline constexpr std::string_view preservation_checkpoints = R"sql(CREATE TABLE preservation_checkpoints (
  root_key TEXT NOT NULL,
  authority_generation INTEGER NOT NULL DEFAULT 1 CHECK (authority_generation > 0),
  operation_id TEXT NOT NULL,
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0),
  attempt_identity BLOB NOT NULL CHECK (length(attempt_identity) = 37),
  family_id TEXT NOT NULL CHECK (length(family_id) BETWEEN 1 AND 1024),
  family_generation INTEGER NOT NULL CHECK (family_generation BETWEEN 1 AND 16),
  operation_revision INTEGER NOT NULL CHECK (operation_revision > 0),
  lease_generation INTEGER NOT NULL CHECK (lease_generation > 0),
  work_revision INTEGER NOT NULL DEFAULT 1 CHECK (work_revision > 0),
  frozen_local_sequence INTEGER NOT NULL CHECK (frozen_local_sequence >= 0),
  frozen_source_identity BLOB NOT NULL CHECK (length(frozen_source_identity) = 32),
  frozen_fingerprint TEXT NOT NULL CHECK (length(frozen_fingerprint) BETWEEN 1 AND 1024),
  selected_parent_kind TEXT NOT NULL DEFAULT 'root_directory' CHECK (selected_parent_kind IN ('root_directory', 'platform_directory', 'recovery_directory')),
  selected_parent_identity BLOB NOT NULL DEFAULT X'564C574B01020000000000000000000000000000000000000000000000000000' CHECK (length(selected_parent_identity) = 32),
  selected_parent_root_incarnation BLOB DEFAULT X'0000000000000000000000000000000000000000000000000000000000000000' CHECK (length(selected_parent_root_incarnation) = 32),
  selected_parent_root_tag BLOB NOT NULL DEFAULT X'00000000000000000000000000000000' CHECK (length(selected_parent_root_tag) = 16),
  selected_parent_provider_version INTEGER NOT NULL DEFAULT 1 CHECK (selected_parent_provider_version > 0),
  selected_parent_link_token BLOB CHECK (length(selected_parent_link_token) = 32),
  selected_parent_identity_generation INTEGER CHECK (selected_parent_identity_generation > 0),
  selected_parent_registration_token BLOB CHECK (length(selected_parent_registration_token) = 32),
  selected_parent_registration_ordinal INTEGER CHECK (selected_parent_registration_ordinal BETWEEN 1 AND 1024),
  attempt_effect_started INTEGER NOT NULL DEFAULT 0 CHECK (attempt_effect_started IN (0, 1)),
  dispatch_started_phase TEXT CHECK (dispatch_started_phase IN ('preserving_local', 'destination_created', 'content_copied', 'content_verified', 'identity_detached', 'platform_acknowledged')),
  cleanup_effect_started INTEGER NOT NULL DEFAULT 0 CHECK (cleanup_effect_started IN (0, 1)),
  cleanup_revision INTEGER CHECK (cleanup_revision > 0),
  retirement_disposition TEXT CHECK (retirement_disposition IN ('cancelled_pre_effect_parent_invalidated', 'cancelled_pre_effect_source_invalidated', 'cancelled_pre_effect_authority_retired', 'preservation_waiting_retired', 'cleanup_waiting_retired')),
  operation_creation_token BLOB CHECK (length(operation_creation_token) = 32),
  temporary_component TEXT CHECK (length(temporary_component) BETWEEN 1 AND 1024),
  destination_parent_identity BLOB CHECK (length(destination_parent_identity) = 32),
  destination_identity BLOB CHECK (length(destination_identity) = 32),
  destination_fingerprint TEXT CHECK (length(destination_fingerprint) BETWEEN 1 AND 1024),
  new_local_object_identity BLOB CHECK (length(new_local_object_identity) = 32),
  phase TEXT NOT NULL CHECK (phase IN ('preservation_pending', 'preserving_local', 'destination_created', 'content_copied', 'content_verified', 'identity_detached', 'platform_acknowledged', 'local_copy_durable', 'blocked')),
  failure_category TEXT CHECK (failure_category IN ('recovery_area_unavailable', 'source_changed', 'destination_collision', 'access_or_space_unavailable', 'verification_failed', 'scope_policy_not_fenced', 'stale_action', 'platform_unavailable', 'platform_operation_failed', 'cancelled', 'source_read_failed', 'destination_write_failed', 'destination_flush_failed')),
  checkpoint_order INTEGER NOT NULL CHECK (checkpoint_order >= 0),
  PRIMARY KEY (root_key, operation_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, operation_id, attempt_number) REFERENCES operation_attempts (root_key, operation_id, attempt_number) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, family_id, family_generation) REFERENCES conflict_generations (root_key, conflict_id, generation) ON DELETE RESTRICT,
  CHECK (CASE selected_parent_kind
    WHEN 'root_directory' THEN selected_parent_root_incarnation IS NOT NULL
      AND selected_parent_link_token IS NULL AND selected_parent_identity_generation IS NULL
      AND selected_parent_registration_token IS NULL AND selected_parent_registration_ordinal IS NULL
    WHEN 'platform_directory' THEN selected_parent_root_incarnation IS NULL
      AND selected_parent_link_token IS NOT NULL AND selected_parent_identity_generation IS NOT NULL
      AND selected_parent_registration_token IS NULL AND selected_parent_registration_ordinal IS NULL
    WHEN 'recovery_directory' THEN selected_parent_root_incarnation IS NULL
      AND selected_parent_link_token IS NULL AND selected_parent_identity_generation IS NULL
      AND selected_parent_registration_token IS NOT NULL AND selected_parent_registration_ordinal IS NOT NULL
    ELSE 0 END),
  CHECK (dispatch_started_phase IS NULL OR attempt_effect_started = 1),
  CHECK (CASE
    WHEN phase IN ('preservation_pending', 'preserving_local', 'blocked') THEN operation_creation_token IS NULL
      AND temporary_component IS NULL AND destination_parent_identity IS NULL AND destination_identity IS NULL
      AND destination_fingerprint IS NULL AND new_local_object_identity IS NULL
    WHEN phase IN ('destination_created', 'content_copied') THEN operation_creation_token IS NOT NULL
      AND temporary_component IS NOT NULL AND destination_parent_identity IS NOT NULL AND destination_identity IS NOT NULL
      AND destination_fingerprint IS NULL AND new_local_object_identity IS NULL
    WHEN phase = 'content_verified' THEN operation_creation_token IS NOT NULL
      AND temporary_component IS NOT NULL AND destination_parent_identity IS NOT NULL AND destination_identity IS NOT NULL
      AND destination_fingerprint IS NOT NULL AND new_local_object_identity IS NULL
    WHEN phase IN ('identity_detached', 'platform_acknowledged', 'local_copy_durable') THEN operation_creation_token IS NOT NULL
      AND temporary_component IS NOT NULL AND destination_parent_identity IS NOT NULL AND destination_identity IS NOT NULL
      AND destination_fingerprint IS NOT NULL AND new_local_object_identity IS NOT NULL
    ELSE 0 END)
))sql";

inline constexpr std::string_view preservation_receipts = R"sql(CREATE TABLE preservation_receipts (
  root_key TEXT NOT NULL,
  authority_generation INTEGER NOT NULL CHECK (authority_generation > 0),
  operation_id TEXT NOT NULL,
  work_revision INTEGER NOT NULL CHECK (work_revision > 0),
  destination_identity BLOB NOT NULL CHECK (length(destination_identity) = 32),
  new_local_object_identity BLOB NOT NULL CHECK (length(new_local_object_identity) = 32),
  selected_parent_identity BLOB NOT NULL CHECK (length(selected_parent_identity) = 32),
  receipt_revision INTEGER NOT NULL CHECK (receipt_revision > 0),
  PRIMARY KEY (root_key, operation_id),
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, operation_id) REFERENCES preservation_checkpoints (root_key, operation_id) ON DELETE RESTRICT
))sql";

inline constexpr std::string_view preservation_checkpoints_root_phase_operation_idx =
    R"sql(CREATE INDEX preservation_checkpoints_root_phase_operation_idx ON preservation_checkpoints (root_key, phase, operation_id))sql";

inline constexpr std::string_view recovery_records_root_resolution_state_idx =
    R"sql(CREATE INDEX recovery_records_root_resolution_state_idx ON recovery_records (root_key, resolution_state, recovery_id))sql";

inline constexpr std::string_view recovery_records_root_resolution_notification_idx =
    R"sql(CREATE INDEX recovery_records_root_resolution_notification_idx ON recovery_records (root_key, resolution_state, notification_state, recovery_id))sql";

inline constexpr std::string_view conflict_records_root_work_keyset_idx =
    R"sql(CREATE INDEX conflict_records_root_work_keyset_idx ON conflict_records (root_key, conflict_kind, collision_snapshot_required, item_id, conflict_id))sql";

inline constexpr std::string_view conflict_generations_root_work_keyset_idx =
    R"sql(CREATE INDEX conflict_generations_root_work_keyset_idx ON conflict_generations (root_key, generation_state, conflict_id, generation))sql";

// The order in which work is taken; no two items may tie on it.
inline constexpr std::string_view preservation_work_total_order_unique =
    R"sql(CREATE UNIQUE INDEX preservation_work_total_order_unique ON preservation_work_items (priority_class, root_key, authority_generation, work_family_key, family_generation_sort, operation_sort_key, registration_ordinal_sort, work_revision))sql";

}  // namespace velmora::core::schema
