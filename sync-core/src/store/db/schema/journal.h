#pragma once

// Schema objects of the operation journal.

#include <string_view>

namespace velmora::core::schema {

// The definition is frozen by operation_tasks_immutable; state lives in the
// attempts. Word columns are validated by the journal, not here.
inline constexpr std::string_view operation_tasks = R"sql(CREATE TABLE operation_tasks (
  root_key TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  plan_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  intent TEXT NOT NULL,
  executor_family TEXT NOT NULL,
  priority TEXT NOT NULL,
  source_event_ids TEXT NOT NULL,
  affected_identities TEXT NOT NULL,
  expected_revision INTEGER,
  preconditions TEXT NOT NULL,
  payload TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  created_order INTEGER NOT NULL,
  PRIMARY KEY (root_key, operation_id),
  UNIQUE (root_key, idempotency_key),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

// Deleting the waiting operation drops its edges; an operation that others
// still wait for cannot go.
inline constexpr std::string_view operation_dependencies = R"sql(CREATE TABLE operation_dependencies (
  root_key TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  depends_on_operation_id TEXT NOT NULL,
  PRIMARY KEY (root_key, operation_id, depends_on_operation_id),
  CHECK (depends_on_operation_id <> operation_id),
  FOREIGN KEY (root_key, operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE CASCADE,
  FOREIGN KEY (root_key, depends_on_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT
))sql";

// Attempt numbers are deliberately unchecked: some writers number the first
// attempt 0, others 1.
inline constexpr std::string_view operation_attempts = R"sql(CREATE TABLE operation_attempts (
  root_key TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  attempt_number INTEGER NOT NULL,
  state TEXT NOT NULL,
  lease_generation INTEGER,
  not_before_unix_ms INTEGER,
  started_unix_ms INTEGER,
  finished_unix_ms INTEGER,
  retry_count INTEGER NOT NULL DEFAULT 0,
  failure_category TEXT,
  checkpoint_revision INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (root_key, operation_id, attempt_number),
  FOREIGN KEY (root_key, operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE CASCADE
))sql";

// A range may be open-ended (start without end) but never end without a
// start, and never empty.
inline constexpr std::string_view transfer_checkpoints = R"sql(CREATE TABLE transfer_checkpoints (
  root_key TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  checkpoint_kind TEXT NOT NULL,
  segment_ordinal INTEGER NOT NULL,
  range_start INTEGER CHECK (range_start >= 0),
  range_end_exclusive INTEGER,
  logical_bytes INTEGER NOT NULL CHECK (logical_bytes >= 0),
  content_revision INTEGER,
  content_fingerprint TEXT,
  committed INTEGER NOT NULL CHECK (committed IN (0, 1)),
  PRIMARY KEY (root_key, operation_id, checkpoint_kind, segment_ordinal),
  CHECK (range_end_exclusive IS NULL OR (range_start IS NOT NULL AND range_end_exclusive > range_start)),
  FOREIGN KEY (root_key, operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE CASCADE
))sql";

// The receipt is evidence that the service saw the request, so it pins its
// operation.
inline constexpr std::string_view mutation_receipts = R"sql(CREATE TABLE mutation_receipts (
  root_key TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  client_mutation_id TEXT NOT NULL,
  request_fingerprint TEXT NOT NULL,
  state TEXT NOT NULL,
  remote_item_id TEXT,
  remote_revision INTEGER,
  content_version INTEGER,
  semantic_result TEXT,
  authoritative_echo_revision INTEGER,
  PRIMARY KEY (root_key, operation_id),
  UNIQUE (root_key, client_mutation_id),
  FOREIGN KEY (root_key, operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT
))sql";

// Names the attempt that owns the apply; phase order is enforced by the
// runtime store operations.
inline constexpr std::string_view remote_apply_checkpoints = R"sql(CREATE TABLE remote_apply_checkpoints (
  root_key TEXT NOT NULL,
  operation_id TEXT NOT NULL CHECK (length(operation_id) BETWEEN 8 AND 1024),
  idempotency_key TEXT NOT NULL CHECK (length(idempotency_key) BETWEEN 8 AND 1024),
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0),
  item_id TEXT NOT NULL,
  revision INTEGER NOT NULL CHECK (revision >= 0),
  link_token BLOB NOT NULL CHECK (length(link_token) = 32),
  identity_generation INTEGER NOT NULL CHECK (identity_generation > 0),
  effect TEXT NOT NULL CHECK (effect IN ('update_online_only', 'invalidate_online_only', 'refresh_resident', 'relocate_same_link', 'remove_same_link', 'dehydrate_residency')),
  expected_prior_presence TEXT NOT NULL CHECK (expected_prior_presence IN ('online_only', 'partially_resident', 'resident')),
  phase TEXT NOT NULL CHECK (phase IN ('running_lease', 'cache_committed', 'handle_inspected', 'effect_started', 'platform_acknowledged', 'writer_committed')),
  terminal_disposition TEXT CHECK (terminal_disposition IN ('blocked_mismatch', 'superseded_newer_revision', 'scope_policy_fenced', 'pre_effect_local_editor_handoff')),
  prepared_context_json TEXT CHECK (json_valid(prepared_context_json) AND length(prepared_context_json) <= 65536),
  PRIMARY KEY (root_key, operation_id),
  UNIQUE (root_key, idempotency_key),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE CASCADE,
  FOREIGN KEY (root_key, item_id) REFERENCES item_runtime_states (root_key, item_id) ON DELETE CASCADE,
  FOREIGN KEY (root_key, operation_id, attempt_number) REFERENCES operation_attempts (root_key, operation_id, attempt_number) ON DELETE RESTRICT
))sql";

// The parent columns must describe exactly the parent form named, so a
// lease can never carry a stale parent of another form.
inline constexpr std::string_view remote_apply_lease_facts = R"sql(CREATE TABLE remote_apply_lease_facts (
  root_key TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  attempt_number INTEGER NOT NULL CHECK (attempt_number > 0),
  source_local_identity BLOB CHECK (length(source_local_identity) BETWEEN 1 AND 4096),
  prior_identity_generation INTEGER NOT NULL CHECK (prior_identity_generation > 0),
  target_identity_generation INTEGER NOT NULL CHECK (target_identity_generation > 0),
  target_root_tag BLOB NOT NULL CHECK (length(target_root_tag) = 16),
  target_file_identity BLOB NOT NULL CHECK (length(target_file_identity) BETWEEN 1 AND 4096),
  parent_form TEXT NOT NULL CHECK (parent_form IN ('none', 'scope_root_relative', 'platform_local_identity')),
  parent_relative_path TEXT,
  parent_local_identity BLOB,
  parent_expected_identity BLOB,
  protected_component TEXT NOT NULL CHECK (length(protected_component) BETWEEN 1 AND 1024),
  item_kind TEXT NOT NULL CHECK (item_kind IN ('file', 'folder')),
  logical_size INTEGER NOT NULL CHECK (logical_size >= 0),
  modified_unix_ms INTEGER NOT NULL CHECK (modified_unix_ms >= 0),
  expected_usn INTEGER CHECK (expected_usn >= 0),
  content_version INTEGER CHECK (content_version > 0),
  content_fingerprint BLOB CHECK (length(content_fingerprint) = 32),
  PRIMARY KEY (root_key, operation_id, attempt_number),
  CHECK (CASE parent_form
    WHEN 'none' THEN parent_relative_path IS NULL AND parent_local_identity IS NULL AND parent_expected_identity IS NULL
    WHEN 'scope_root_relative' THEN parent_relative_path IS NOT NULL AND parent_local_identity IS NULL AND parent_expected_identity IS NULL
    WHEN 'platform_local_identity' THEN parent_relative_path IS NULL AND parent_local_identity IS NOT NULL AND parent_expected_identity IS NOT NULL
    ELSE 0 END),
  CHECK ((content_version IS NULL) = (content_fingerprint IS NULL)),
  CHECK (item_kind <> 'folder' OR (logical_size = 0 AND content_version IS NULL)),
  FOREIGN KEY (root_key, operation_id, attempt_number) REFERENCES operation_attempts (root_key, operation_id, attempt_number) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, operation_id) REFERENCES remote_apply_checkpoints (root_key, operation_id) ON DELETE RESTRICT
))sql";

inline constexpr std::string_view operation_tasks_executor_priority_created_idx = R"sql(CREATE INDEX operation_tasks_executor_priority_created_idx ON operation_tasks (root_key, executor_family, priority, created_order))sql";

inline constexpr std::string_view operation_attempts_state_not_before_idx = R"sql(CREATE INDEX operation_attempts_state_not_before_idx ON operation_attempts (root_key, state, not_before_unix_ms))sql";

inline constexpr std::string_view mutation_receipts_client_mutation_idx = R"sql(CREATE INDEX mutation_receipts_client_mutation_idx ON mutation_receipts (root_key, client_mutation_id))sql";

// A changed definition is a new operation, never an edit of this one.
inline constexpr std::string_view operation_tasks_immutable = R"sql(CREATE TRIGGER operation_tasks_immutable BEFORE UPDATE ON operation_tasks
BEGIN SELECT RAISE(ABORT, 'operation task definitions are immutable'); END)sql";

}  // namespace velmora::core::schema
