#pragma once

// Schema objects of replacement lanes, bind obligations, terminal facts and scan projections.

#include <string_view>

namespace velmora::core::schema {

// Lane from a replaced local object to its successor. The terminal scan
// reference is optional: it is only checked once the absence is known.
inline constexpr std::string_view local_replacement_lanes = R"sql(CREATE TABLE local_replacement_lanes (
  root_key TEXT NOT NULL,
  old_local_object_id BLOB NOT NULL CHECK (length(old_local_object_id) = 32),
  new_local_object_id BLOB NOT NULL CHECK (length(new_local_object_id) = 32),
  terminal_scan_id TEXT,
  PRIMARY KEY (root_key, new_local_object_id),
  UNIQUE (root_key, old_local_object_id),
  FOREIGN KEY (root_key, old_local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, new_local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, terminal_scan_id, old_local_object_id) REFERENCES local_terminal_absences (root_key, scan_id, local_object_id) ON DELETE RESTRICT,
  CHECK (new_local_object_id <> old_local_object_id)
))sql";

// The duty to bind a lane's successor to its remote item once the file
// update that carried the new content has echoed. The CHECK on state and
// failure_category is written as a CASE whose branches never evaluate to
// NULL, so a missing reason cannot slip through.
inline constexpr std::string_view local_replacement_bind_obligations = R"sql(CREATE TABLE local_replacement_bind_obligations (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  file_update_operation_id TEXT NOT NULL,
  echo_revision INTEGER NOT NULL CHECK (echo_revision >= 0),
  authority_generation INTEGER NOT NULL CHECK (authority_generation > 0),
  old_local_object_id BLOB NOT NULL CHECK (length(old_local_object_id) = 32),
  old_platform_key BLOB NOT NULL CHECK (length(old_platform_key) = 32),
  old_identity_generation INTEGER NOT NULL CHECK (old_identity_generation > 0),
  old_validated_usn INTEGER NOT NULL CHECK (old_validated_usn > 0),
  new_local_object_id BLOB NOT NULL CHECK (length(new_local_object_id) = 32),
  new_platform_key BLOB NOT NULL CHECK (length(new_platform_key) = 32),
  new_identity_generation INTEGER NOT NULL CHECK (new_identity_generation > 0),
  creation_evidence INTEGER NOT NULL CHECK (creation_evidence >= 0),
  local_sequence INTEGER NOT NULL CHECK (local_sequence > 0),
  journal_id BLOB NOT NULL CHECK (length(journal_id) = 8),
  expected_usn INTEGER NOT NULL CHECK (expected_usn > 0),
  logical_size INTEGER NOT NULL CHECK (logical_size >= 0),
  fingerprint BLOB NOT NULL CHECK (length(fingerprint) = 16),
  state TEXT NOT NULL CHECK (state IN ('pending', 'blocked', 'completed', 'superseded')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  failure_category TEXT CHECK (failure_category IN ('file_in_use', 'native_effect_uncertain', 'identity_mismatch', 'usn_mismatch', 'authority_stale')),
  completed_usn INTEGER CHECK (completed_usn > 0),
  PRIMARY KEY (root_key, item_id, file_update_operation_id),
  UNIQUE (root_key, file_update_operation_id),
  FOREIGN KEY (root_key, item_id) REFERENCES item_runtime_states (root_key, item_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, file_update_operation_id) REFERENCES mutation_echo_expectations (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, old_local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, new_local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, new_local_object_id) REFERENCES local_replacement_lanes (root_key, new_local_object_id) ON DELETE RESTRICT,
  CHECK (new_local_object_id <> old_local_object_id),
  CHECK (new_platform_key <> old_platform_key),
  CHECK (CASE state
    WHEN 'pending' THEN failure_category IS NULL OR (failure_category = 'file_in_use' AND attempt_count > 0)
    WHEN 'blocked' THEN COALESCE(failure_category IN ('native_effect_uncertain', 'identity_mismatch', 'usn_mismatch', 'authority_stale'), 0)
    ELSE failure_category IS NULL
  END),
  CHECK ((state = 'completed') = (completed_usn IS NOT NULL))
))sql";

// What an object was just before its terminal deletion. The placement is kept
// as the object had it and deliberately not checked here.
inline constexpr std::string_view local_terminal_deletion_facts = R"sql(CREATE TABLE local_terminal_deletion_facts (
  root_key TEXT NOT NULL,
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  deletion_sequence INTEGER NOT NULL CHECK (deletion_sequence > 0),
  preterminal_clean INTEGER NOT NULL CHECK (preterminal_clean IN (0, 1)),
  preterminal_lifecycle TEXT NOT NULL CHECK (preterminal_lifecycle = 'present'),
  preterminal_dirty_state TEXT NOT NULL CHECK (preterminal_dirty_state IN ('clean', 'dirty', 'delete_pending', 'awaiting_server_scan', 'awaiting_remote_echo', 'blocked')),
  preterminal_identity_generation INTEGER NOT NULL CHECK (preterminal_identity_generation > 0),
  preterminal_linked_item_id TEXT,
  preterminal_linked_scope_id TEXT,
  preterminal_base_revision INTEGER,
  preterminal_base_content_version INTEGER,
  preterminal_base_fingerprint TEXT,
  preterminal_placement TEXT NOT NULL,
  preterminal_reservation_digest BLOB CHECK (length(preterminal_reservation_digest) = 32),
  preterminal_facts_digest BLOB NOT NULL CHECK (length(preterminal_facts_digest) = 32),
  PRIMARY KEY (root_key, local_object_id),
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  CHECK ((preterminal_linked_item_id IS NULL) = (preterminal_linked_scope_id IS NULL)),
  CHECK ((preterminal_base_revision IS NULL AND preterminal_base_content_version IS NULL AND preterminal_base_fingerprint IS NULL)
    OR COALESCE(preterminal_base_revision >= 0 AND preterminal_base_content_version > 0 AND length(preterminal_base_fingerprint) BETWEEN 1 AND 1024, 0))
))sql";

// An absence can only be recorded for a recorded scan and after the object's
// terminal facts, hence the two restricting references besides the object.
inline constexpr std::string_view local_terminal_absences = R"sql(CREATE TABLE local_terminal_absences (
  root_key TEXT NOT NULL,
  scan_id TEXT NOT NULL,
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  deletion_sequence INTEGER NOT NULL CHECK (deletion_sequence > 0),
  preterminal_clean INTEGER NOT NULL CHECK (preterminal_clean IN (0, 1)),
  preterminal_facts_digest BLOB NOT NULL CHECK (length(preterminal_facts_digest) = 32),
  PRIMARY KEY (root_key, scan_id, local_object_id),
  FOREIGN KEY (root_key, scan_id) REFERENCES local_scan_dedup (root_key, scan_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_terminal_deletion_facts (root_key, local_object_id) ON DELETE RESTRICT
))sql";

// One row per recorded scan; the terminal facts arrive together or not at all.
inline constexpr std::string_view local_scan_dedup = R"sql(CREATE TABLE local_scan_dedup (
  root_key TEXT NOT NULL,
  scan_id TEXT NOT NULL,
  terminal_entry_count INTEGER CHECK (terminal_entry_count >= 0),
  terminal_digest BLOB CHECK (length(terminal_digest) = 32),
  terminal_platform TEXT CHECK (terminal_platform IN ('windows', 'macos')),
  terminal_generation INTEGER CHECK (terminal_generation > 0),
  PRIMARY KEY (root_key, scan_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key),
  CHECK ((terminal_entry_count IS NULL AND terminal_digest IS NULL AND terminal_platform IS NULL AND terminal_generation IS NULL)
    OR (terminal_entry_count IS NOT NULL AND terminal_digest IS NOT NULL AND terminal_platform IS NOT NULL AND terminal_generation IS NOT NULL))
))sql";

inline constexpr std::string_view local_collision_projection = R"sql(CREATE TABLE local_collision_projection (
  root_key TEXT NOT NULL,
  scan_id TEXT NOT NULL CHECK (length(scan_id) BETWEEN 1 AND 1024),
  relative_placement TEXT NOT NULL CHECK (length(relative_placement) BETWEEN 1 AND 4096),
  collision_key TEXT NOT NULL CHECK (length(collision_key) BETWEEN 1 AND 4096),
  kind TEXT NOT NULL CHECK (kind IN ('file', 'folder')),
  local_identity TEXT NOT NULL CHECK (length(local_identity) BETWEEN 1 AND 4096),
  size INTEGER NOT NULL CHECK (size >= 0),
  modified_unix_ms INTEGER NOT NULL CHECK (modified_unix_ms >= 0),
  PRIMARY KEY (root_key, scan_id, relative_placement),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE CASCADE
))sql";

// Within one scan an identity matches one object and an object one identity.
inline constexpr std::string_view local_scan_identity_projection = R"sql(CREATE TABLE local_scan_identity_projection (
  root_key TEXT NOT NULL,
  scan_id TEXT NOT NULL CHECK (length(scan_id) BETWEEN 1 AND 1024),
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  platform_key BLOB NOT NULL CHECK (length(platform_key) = 32),
  creation_evidence INTEGER NOT NULL CHECK (creation_evidence >= 0),
  relative_placement TEXT NOT NULL CHECK (length(relative_placement) BETWEEN 1 AND 4096),
  event_id TEXT NOT NULL CHECK (length(event_id) BETWEEN 1 AND 1024),
  PRIMARY KEY (root_key, scan_id, platform_key, creation_evidence),
  UNIQUE (root_key, scan_id, local_object_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE CASCADE,
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT
))sql";

// Finds the entries of one scan whose names fold to the same key.
inline constexpr std::string_view local_collision_projection_root_scan_key_idx =
    R"sql(CREATE INDEX local_collision_projection_root_scan_key_idx ON local_collision_projection (root_key, scan_id, collision_key))sql";

inline constexpr std::string_view local_replacement_bind_pending_idx =
    R"sql(CREATE INDEX local_replacement_bind_pending_idx ON local_replacement_bind_obligations (root_key, state, item_id))sql";

// An item has at most one open obligation.
inline constexpr std::string_view local_replacement_bind_active_item_idx =
    R"sql(CREATE UNIQUE INDEX local_replacement_bind_active_item_idx ON local_replacement_bind_obligations (root_key, item_id) WHERE state IN ('pending', 'blocked'))sql";

// Recorded facts (root_key to fingerprint) never change, attempts only count
// up, finished obligations stay finished, and a blocked one never reopens.
inline constexpr std::string_view local_replacement_bind_obligation_immutable = R"sql(CREATE TRIGGER local_replacement_bind_obligation_immutable BEFORE UPDATE ON local_replacement_bind_obligations
FOR EACH ROW WHEN NEW.root_key IS NOT OLD.root_key
  OR NEW.item_id IS NOT OLD.item_id
  OR NEW.scope_id IS NOT OLD.scope_id
  OR NEW.file_update_operation_id IS NOT OLD.file_update_operation_id
  OR NEW.echo_revision IS NOT OLD.echo_revision
  OR NEW.authority_generation IS NOT OLD.authority_generation
  OR NEW.old_local_object_id IS NOT OLD.old_local_object_id
  OR NEW.old_platform_key IS NOT OLD.old_platform_key
  OR NEW.old_identity_generation IS NOT OLD.old_identity_generation
  OR NEW.old_validated_usn IS NOT OLD.old_validated_usn
  OR NEW.new_local_object_id IS NOT OLD.new_local_object_id
  OR NEW.new_platform_key IS NOT OLD.new_platform_key
  OR NEW.new_identity_generation IS NOT OLD.new_identity_generation
  OR NEW.creation_evidence IS NOT OLD.creation_evidence
  OR NEW.local_sequence IS NOT OLD.local_sequence
  OR NEW.journal_id IS NOT OLD.journal_id
  OR NEW.expected_usn IS NOT OLD.expected_usn
  OR NEW.logical_size IS NOT OLD.logical_size
  OR NEW.fingerprint IS NOT OLD.fingerprint
  OR NEW.attempt_count < OLD.attempt_count
  OR (OLD.state IN ('completed', 'superseded') AND (NEW.state IS NOT OLD.state OR NEW.completed_usn IS NOT OLD.completed_usn))
  OR (OLD.state = 'blocked' AND NEW.state = 'pending')
BEGIN SELECT RAISE(ABORT, 'replacement bind obligation is immutable'); END)sql";

}  // namespace velmora::core::schema
