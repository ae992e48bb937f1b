#pragma once

// Schema objects of echo expectations, hand-offs, native echo acknowledgements and stable snapshots.
//
// Identifier texts here are bounded in UTF-8 bytes (cast to a blob), not in
// characters.

#include <string_view>

#include "store/db/schema/echo_placement.h"

namespace velmora::core::schema {

// What the echo must look like depends on the mutation: creates have no item
// or revision yet, a folder create carries size 0 and no fingerprint, only
// content mutations carry content facts. Each branch spells presence with
// IS [NOT] NULL so the CASE never yields NULL (which would pass).
inline constexpr std::string_view mutation_echo_expectations = R"sql(CREATE TABLE mutation_echo_expectations (
  root_key TEXT NOT NULL,
  authority_generation INTEGER NOT NULL CHECK (authority_generation > 0),
  operation_id TEXT NOT NULL CHECK (length(CAST(operation_id AS BLOB)) BETWEEN 1 AND 1024),
  client_mutation_id BLOB NOT NULL CHECK (length(client_mutation_id) = 32),
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  sequence INTEGER NOT NULL CHECK (sequence > 0),
  expected_mutation_kind TEXT NOT NULL CHECK (expected_mutation_kind IN ('file_create', 'file_update', 'folder_create', 'rename', 'move', 'delete')),
  expected_item_kind TEXT NOT NULL CHECK (expected_item_kind IN ('file', 'folder')),
  expected_item_id TEXT CHECK (length(CAST(expected_item_id AS BLOB)) BETWEEN 1 AND 1024),
  expected_parent_item_id TEXT CHECK (length(CAST(expected_parent_item_id AS BLOB)) BETWEEN 1 AND 1024),
  expected_revision INTEGER,
  expected_fingerprint TEXT CHECK (length(CAST(expected_fingerprint AS BLOB)) BETWEEN 1 AND 1024),
  expected_size INTEGER CHECK (expected_size >= 0),
  expected_placement TEXT )sql" VELMORA_ECHO_PLACEMENT_CHECK(expected_placement) R"sql(,
  response_state TEXT NOT NULL CHECK (response_state IN ('pending', 'responded', 'rejected')),
  scan_state TEXT NOT NULL CHECK (scan_state IN ('pending', 'observed')),
  echo_state TEXT NOT NULL CHECK (echo_state IN ('pending', 'echoed', 'conflicted')),
  authoritative_echo_revision INTEGER CHECK (authoritative_echo_revision >= 0),
  request_content_version INTEGER CHECK (request_content_version > 0),
  created_unix_ms INTEGER NOT NULL CHECK (created_unix_ms >= 0),
  PRIMARY KEY (root_key, operation_id),
  UNIQUE (root_key, client_mutation_id),
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, local_object_id, sequence) REFERENCES local_observation_journal (root_key, local_object_id, sequence) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, expected_item_id) REFERENCES item_runtime_states (root_key, item_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, expected_parent_item_id) REFERENCES sync_tree_items (root_key, item_id) ON DELETE RESTRICT,
  CHECK (CASE
    WHEN expected_mutation_kind = 'file_create' THEN expected_item_id IS NULL AND expected_revision IS NULL
      AND expected_item_kind = 'file' AND expected_fingerprint IS NOT NULL AND expected_size IS NOT NULL
    WHEN expected_mutation_kind = 'folder_create' THEN expected_item_id IS NULL AND expected_revision IS NULL
      AND expected_item_kind = 'folder' AND expected_fingerprint IS NULL AND expected_size IS NOT NULL AND expected_size = 0
    WHEN expected_mutation_kind = 'file_update' THEN expected_item_id IS NOT NULL AND expected_revision IS NOT NULL AND expected_revision >= 0
      AND expected_item_kind = 'file' AND expected_fingerprint IS NOT NULL AND expected_size IS NOT NULL
    WHEN expected_mutation_kind IN ('rename', 'move', 'delete') THEN expected_item_id IS NOT NULL AND expected_revision IS NOT NULL AND expected_revision >= 0
      AND expected_fingerprint IS NULL AND expected_size IS NULL
    ELSE 0 END)
))sql";

// Each side takes part in at most one hand-off, and an operation never hands
// off to itself.
inline constexpr std::string_view mutation_echo_handoffs = R"sql(CREATE TABLE mutation_echo_handoffs (
  root_key TEXT NOT NULL,
  authority_generation INTEGER NOT NULL CHECK (authority_generation > 0),
  source_operation_id TEXT NOT NULL CHECK (length(CAST(source_operation_id AS BLOB)) BETWEEN 1 AND 1024),
  mutation_operation_id TEXT NOT NULL CHECK (length(CAST(mutation_operation_id AS BLOB)) BETWEEN 1 AND 1024),
  created_unix_ms INTEGER NOT NULL CHECK (created_unix_ms >= 0),
  PRIMARY KEY (root_key, source_operation_id),
  UNIQUE (root_key, mutation_operation_id),
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, source_operation_id) REFERENCES mutation_echo_expectations (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, mutation_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  CHECK (mutation_operation_id <> source_operation_id)
))sql";

// The USN is the proof of acknowledgement: present exactly when acknowledged.
inline constexpr std::string_view native_echo_acknowledgements = R"sql(CREATE TABLE native_echo_acknowledgements (
  root_key TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  ack_state TEXT NOT NULL CHECK (ack_state IN ('pending', 'acknowledged', 'blocked')),
  ack_usn INTEGER CHECK (ack_usn > 0),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  native_effects_uncertain INTEGER NOT NULL DEFAULT 0 CHECK (native_effects_uncertain IN (0, 1)),
  PRIMARY KEY (root_key, operation_id),
  FOREIGN KEY (root_key, operation_id) REFERENCES mutation_echo_expectations (root_key, operation_id) ON DELETE RESTRICT,
  CHECK ((ack_state = 'acknowledged') = (ack_usn IS NOT NULL))
))sql";

// Snapshots of 32 MiB and more are uploaded in 8 MiB parts, and the recorded
// part count must follow from the size.
inline constexpr std::string_view stable_content_snapshots = R"sql(CREATE TABLE stable_content_snapshots (
  root_key TEXT NOT NULL,
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  sequence INTEGER NOT NULL CHECK (sequence > 0),
  platform_key BLOB NOT NULL CHECK (length(platform_key) = 32),
  platform_identity_generation INTEGER NOT NULL CHECK (platform_identity_generation > 0),
  size INTEGER NOT NULL CHECK (size >= 0),
  checksum_algorithm TEXT NOT NULL CHECK (checksum_algorithm = 'md5'),
  checksum BLOB NOT NULL CHECK (length(checksum) = 16),
  creation_evidence INTEGER NOT NULL CHECK (creation_evidence >= 0),
  modified_100ns INTEGER NOT NULL CHECK (modified_100ns >= 0),
  journal_id BLOB CHECK (length(journal_id) = 8),
  observed_usn INTEGER CHECK (observed_usn >= 0),
  snapshot_state TEXT NOT NULL CHECK (snapshot_state IN ('stable', 'superseded', 'released')),
  multipart_part_size INTEGER,
  multipart_part_count INTEGER,
  captured_unix_ms INTEGER NOT NULL CHECK (captured_unix_ms >= 0),
  PRIMARY KEY (root_key, local_object_id, sequence),
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, local_object_id, sequence) REFERENCES local_observation_journal (root_key, local_object_id, sequence) ON DELETE RESTRICT,
  CHECK ((journal_id IS NULL) = (observed_usn IS NULL)),
  CHECK (CASE WHEN size < 33554432 THEN multipart_part_size IS NULL AND multipart_part_count IS NULL
    ELSE multipart_part_size IS NOT NULL AND multipart_part_size = 8388608
      AND multipart_part_count IS NOT NULL AND multipart_part_count = (size + 8388607) / 8388608 END)
))sql";

inline constexpr std::string_view stable_content_snapshots_state_idx = R"sql(CREATE INDEX stable_content_snapshots_state_idx ON stable_content_snapshots (root_key, snapshot_state, local_object_id, sequence))sql";

inline constexpr std::string_view mutation_echo_expectations_pending_idx = R"sql(CREATE INDEX mutation_echo_expectations_pending_idx ON mutation_echo_expectations (root_key, echo_state, operation_id))sql";

inline constexpr std::string_view native_echo_ack_pending_idx = R"sql(CREATE INDEX native_echo_ack_pending_idx ON native_echo_acknowledgements (root_key, ack_state, operation_id))sql";

// Every fact of the snapshot is frozen; the state only moves towards
// "released".
inline constexpr std::string_view stable_content_snapshots_immutable = R"sql(CREATE TRIGGER stable_content_snapshots_immutable BEFORE UPDATE ON stable_content_snapshots
FOR EACH ROW WHEN NEW.root_key IS NOT OLD.root_key
  OR NEW.local_object_id IS NOT OLD.local_object_id
  OR NEW.sequence IS NOT OLD.sequence
  OR NEW.platform_key IS NOT OLD.platform_key
  OR NEW.platform_identity_generation IS NOT OLD.platform_identity_generation
  OR NEW.size IS NOT OLD.size
  OR NEW.checksum_algorithm IS NOT OLD.checksum_algorithm
  OR NEW.checksum IS NOT OLD.checksum
  OR NEW.creation_evidence IS NOT OLD.creation_evidence
  OR NEW.modified_100ns IS NOT OLD.modified_100ns
  OR NEW.journal_id IS NOT OLD.journal_id
  OR NEW.observed_usn IS NOT OLD.observed_usn
  OR NEW.multipart_part_size IS NOT OLD.multipart_part_size
  OR NEW.multipart_part_count IS NOT OLD.multipart_part_count
  OR NEW.captured_unix_ms IS NOT OLD.captured_unix_ms
  OR (NEW.snapshot_state IS NOT OLD.snapshot_state AND NOT (
    (OLD.snapshot_state = 'stable' AND NEW.snapshot_state IN ('superseded', 'released'))
    OR (OLD.snapshot_state = 'superseded' AND NEW.snapshot_state = 'released')))
BEGIN SELECT RAISE(ABORT, 'snapshot facts are immutable'); END)sql";

// The expected facts are frozen; the three states advance independently and
// keep their final values. The echo revision is recorded only in the step that
// settles the echo. The request content version is pinned once, on a file
// update that has neither been answered nor echoed (before and after the
// update) and before any receipt or transfer checkpoint could have used
// another one.
inline constexpr std::string_view mutation_echo_expectations_immutable = R"sql(CREATE TRIGGER mutation_echo_expectations_immutable BEFORE UPDATE ON mutation_echo_expectations
FOR EACH ROW WHEN NEW.root_key IS NOT OLD.root_key
  OR NEW.authority_generation IS NOT OLD.authority_generation
  OR NEW.operation_id IS NOT OLD.operation_id
  OR NEW.client_mutation_id IS NOT OLD.client_mutation_id
  OR NEW.local_object_id IS NOT OLD.local_object_id
  OR NEW.sequence IS NOT OLD.sequence
  OR NEW.expected_mutation_kind IS NOT OLD.expected_mutation_kind
  OR NEW.expected_item_kind IS NOT OLD.expected_item_kind
  OR NEW.expected_item_id IS NOT OLD.expected_item_id
  OR NEW.expected_parent_item_id IS NOT OLD.expected_parent_item_id
  OR NEW.expected_revision IS NOT OLD.expected_revision
  OR NEW.expected_fingerprint IS NOT OLD.expected_fingerprint
  OR NEW.expected_size IS NOT OLD.expected_size
  OR NEW.expected_placement IS NOT OLD.expected_placement
  OR NEW.created_unix_ms IS NOT OLD.created_unix_ms
  OR (NEW.authoritative_echo_revision IS NOT OLD.authoritative_echo_revision AND NOT (
    OLD.authoritative_echo_revision IS NULL AND NEW.authoritative_echo_revision IS NOT NULL
    AND OLD.echo_state = 'pending' AND NEW.echo_state IN ('echoed', 'conflicted')))
  OR (NEW.request_content_version IS NOT OLD.request_content_version AND NOT (
    OLD.request_content_version IS NULL AND NEW.request_content_version IS NOT NULL
    AND OLD.expected_mutation_kind = 'file_update'
    AND OLD.response_state = 'pending' AND NEW.response_state = 'pending'
    AND OLD.echo_state = 'pending' AND NEW.echo_state = 'pending'
    AND NOT EXISTS (SELECT 1 FROM mutation_receipts r WHERE r.root_key = OLD.root_key AND r.operation_id = OLD.operation_id)
    AND NOT EXISTS (SELECT 1 FROM transfer_checkpoints c WHERE c.root_key = OLD.root_key AND c.operation_id = OLD.operation_id)))
  OR (OLD.response_state IN ('responded', 'rejected') AND NEW.response_state IS NOT OLD.response_state)
  OR (OLD.response_state = 'pending' AND NEW.response_state IS NOT OLD.response_state AND NEW.response_state NOT IN ('responded', 'rejected'))
  OR (OLD.scan_state = 'observed' AND NEW.scan_state IS NOT OLD.scan_state)
  OR (OLD.echo_state IN ('echoed', 'conflicted') AND NEW.echo_state IS NOT OLD.echo_state)
BEGIN SELECT RAISE(ABORT, 'echo facts are immutable'); END)sql";

inline constexpr std::string_view mutation_echo_handoffs_immutable = R"sql(CREATE TRIGGER mutation_echo_handoffs_immutable BEFORE UPDATE ON mutation_echo_handoffs
BEGIN SELECT RAISE(ABORT, 'echo handoff is immutable'); END)sql";

// "acknowledged" is final with its USN; a blocked acknowledgement goes back
// through "pending" first; attempts only count up.
inline constexpr std::string_view native_echo_ack_immutable = R"sql(CREATE TRIGGER native_echo_ack_immutable BEFORE UPDATE ON native_echo_acknowledgements
FOR EACH ROW WHEN NEW.root_key IS NOT OLD.root_key
  OR NEW.operation_id IS NOT OLD.operation_id
  OR (OLD.ack_state = 'acknowledged' AND (NEW.ack_state IS NOT OLD.ack_state OR NEW.ack_usn IS NOT OLD.ack_usn))
  OR (OLD.ack_state = 'blocked' AND NEW.ack_state = 'acknowledged')
  OR NEW.attempt_count < OLD.attempt_count
BEGIN SELECT RAISE(ABORT, 'native echo acknowledgement is immutable'); END)sql";

}  // namespace velmora::core::schema
