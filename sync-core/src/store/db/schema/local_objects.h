#pragma once

// Schema objects of local objects, the observation journal and pre-operation proposals.
//
// Identifier texts here are bounded in UTF-8 bytes (cast to a blob), not in
// characters.

#include <string_view>

#include "store/db/schema/echo_placement.h"

namespace velmora::core::schema {

// A partial base (some base facts without the others) would let an upload
// claim a base it never had, so the base is all or nothing. Every base test is
// spelled with IS NOT NULL: a bare comparison on a NULL column would make the
// check NULL, which passes.
inline constexpr std::string_view local_objects = R"sql(CREATE TABLE local_objects (
  root_key TEXT NOT NULL,
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  platform_key BLOB NOT NULL CHECK (length(platform_key) = 32),
  platform_identity_generation INTEGER NOT NULL CHECK (platform_identity_generation > 0),
  creation_evidence INTEGER NOT NULL CHECK (creation_evidence >= 0),
  journal_id BLOB CHECK (length(journal_id) = 8),
  observed_usn INTEGER CHECK (observed_usn >= 0),
  kind TEXT NOT NULL CHECK (kind IN ('file', 'folder')),
  lifecycle TEXT NOT NULL CHECK (lifecycle IN ('present', 'missing', 'replaced', 'recovery_only')),
  dirty_state TEXT NOT NULL CHECK (dirty_state IN ('clean', 'dirty', 'delete_pending', 'awaiting_server_scan', 'awaiting_remote_echo', 'blocked')),
  linked_item_id TEXT CHECK (length(CAST(linked_item_id AS BLOB)) BETWEEN 1 AND 1024),
  linked_scope_id TEXT CHECK (length(CAST(linked_scope_id AS BLOB)) BETWEEN 1 AND 1024),
  current_placement TEXT NOT NULL )sql" VELMORA_ECHO_PLACEMENT_CHECK(current_placement) R"sql(,
  current_size INTEGER NOT NULL CHECK (current_size >= 0),
  current_modified_100ns INTEGER NOT NULL CHECK (current_modified_100ns >= 0),
  local_change_sequence INTEGER NOT NULL CHECK (local_change_sequence > 0),
  base_remote_revision INTEGER,
  base_content_size INTEGER,
  base_fingerprint TEXT CHECK (length(CAST(base_fingerprint AS BLOB)) BETWEEN 1 AND 1024),
  base_content_version INTEGER CHECK (base_content_version > 0),
  last_event_id TEXT NOT NULL CHECK (length(CAST(last_event_id AS BLOB)) BETWEEN 1 AND 1024),
  last_event_unix_ms INTEGER NOT NULL CHECK (last_event_unix_ms >= 0),
  last_order INTEGER NOT NULL CHECK (last_order > 0),
  PRIMARY KEY (root_key, local_object_id),
  UNIQUE (root_key, platform_key, platform_identity_generation),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, linked_item_id) REFERENCES item_runtime_states (root_key, item_id) ON DELETE RESTRICT,
  CHECK ((journal_id IS NULL) = (observed_usn IS NULL)),
  CHECK ((base_remote_revision IS NULL AND base_content_size IS NULL AND base_fingerprint IS NULL AND base_content_version IS NULL)
    OR (base_remote_revision IS NOT NULL AND base_remote_revision >= 0
      AND base_content_size IS NOT NULL AND base_content_size >= 0
      AND base_fingerprint IS NOT NULL))
))sql";

// The journal rows are the replay source of the local side; only the plan
// attachment and the status move after insert (see the guard below).
inline constexpr std::string_view local_observation_journal = R"sql(CREATE TABLE local_observation_journal (
  root_key TEXT NOT NULL,
  event_id TEXT NOT NULL CHECK (length(CAST(event_id AS BLOB)) BETWEEN 1 AND 1024),
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  sequence INTEGER NOT NULL CHECK (sequence > 0),
  source TEXT NOT NULL CHECK (source IN ('cfapi', 'watcher_scan', 'initial_scan', 'recovery_inspection')),
  kind TEXT NOT NULL CHECK (kind IN ('created', 'content_modified', 'metadata_modified', 'renamed', 'moved', 'deleted', 'dehydrated', 'platform_acknowledgement')),
  observed_platform_key BLOB NOT NULL CHECK (length(observed_platform_key) = 32),
  observed_generation INTEGER NOT NULL CHECK (observed_generation > 0),
  observed_creation_evidence INTEGER NOT NULL CHECK (observed_creation_evidence >= 0),
  observed_journal_id BLOB CHECK (length(observed_journal_id) = 8),
  observed_usn INTEGER CHECK (observed_usn >= 0),
  observed_size INTEGER NOT NULL CHECK (observed_size >= 0),
  observed_modified_100ns INTEGER NOT NULL CHECK (observed_modified_100ns >= 0),
  before_placement TEXT )sql" VELMORA_ECHO_PLACEMENT_CHECK(before_placement) R"sql(,
  after_placement TEXT )sql" VELMORA_ECHO_PLACEMENT_CHECK(after_placement) R"sql(,
  suppression_key BLOB CHECK (length(suppression_key) = 32),
  suppression_operation_id TEXT CHECK (length(CAST(suppression_operation_id AS BLOB)) BETWEEN 1 AND 1024),
  planned_operation_id TEXT CHECK (length(CAST(planned_operation_id AS BLOB)) BETWEEN 1 AND 1024),
  status TEXT NOT NULL CHECK (status IN ('pending', 'coalesced', 'planned', 'suppressed', 'settled', 'blocked')),
  observed_unix_ms INTEGER NOT NULL CHECK (observed_unix_ms >= 0),
  durable_order INTEGER NOT NULL CHECK (durable_order > 0),
  replay_facts_digest BLOB NOT NULL CHECK (length(replay_facts_digest) = 32),
  PRIMARY KEY (root_key, event_id),
  UNIQUE (root_key, local_object_id, sequence),
  UNIQUE (root_key, durable_order),
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, suppression_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, planned_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  CHECK ((observed_journal_id IS NULL) = (observed_usn IS NULL))
))sql";

// Only renames and moves have somewhere to go; a sealed upload can only ride
// on a delete and an office hand-off only on a rename. The answer is due
// strictly after creation and at most 2000 ms later.
inline constexpr std::string_view preoperation_proposals = R"sql(CREATE TABLE preoperation_proposals (
  root_key TEXT NOT NULL,
  proposal_id TEXT NOT NULL CHECK (length(CAST(proposal_id AS BLOB)) BETWEEN 1 AND 1024),
  callback_correlation_hash BLOB NOT NULL CHECK (length(callback_correlation_hash) = 32),
  event_id TEXT NOT NULL CHECK (length(CAST(event_id AS BLOB)) BETWEEN 1 AND 1024),
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  sequence INTEGER NOT NULL CHECK (sequence > 0),
  proposal_kind TEXT NOT NULL CHECK (proposal_kind IN ('rename', 'move', 'delete')),
  source_placement TEXT NOT NULL )sql" VELMORA_ECHO_PLACEMENT_CHECK(source_placement) R"sql(,
  destination_placement TEXT )sql" VELMORA_ECHO_PLACEMENT_CHECK(destination_placement) R"sql(,
  decision_state TEXT NOT NULL CHECK (decision_state IN ('pending', 'accepted', 'rejected')),
  completion_state TEXT NOT NULL CHECK (completion_state IN ('pending', 'completed', 'cancelled')),
  operation_id TEXT CHECK (length(CAST(operation_id AS BLOB)) BETWEEN 1 AND 1024),
  office_handoff_operation_id TEXT CHECK (length(CAST(office_handoff_operation_id AS BLOB)) BETWEEN 1 AND 1024),
  office_handoff_attempt_number INTEGER CHECK (office_handoff_attempt_number > 0),
  sealed_upload_operation_id TEXT CHECK (length(CAST(sealed_upload_operation_id AS BLOB)) BETWEEN 1 AND 1024),
  sealed_upload_attempt_number INTEGER CHECK (sealed_upload_attempt_number >= 0),
  created_unix_ms INTEGER NOT NULL CHECK (created_unix_ms >= 0),
  deadline_unix_ms INTEGER NOT NULL,
  PRIMARY KEY (root_key, proposal_id),
  UNIQUE (root_key, event_id),
  UNIQUE (root_key, operation_id),
  FOREIGN KEY (root_key, event_id) REFERENCES local_observation_journal (root_key, event_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, sealed_upload_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, office_handoff_operation_id, office_handoff_attempt_number) REFERENCES operation_attempts (root_key, operation_id, attempt_number) ON DELETE RESTRICT,
  CHECK ((proposal_kind IN ('rename', 'move')) = (destination_placement IS NOT NULL)),
  CHECK ((sealed_upload_operation_id IS NULL AND sealed_upload_attempt_number IS NULL)
    OR (sealed_upload_operation_id IS NOT NULL AND sealed_upload_attempt_number IS NOT NULL AND proposal_kind = 'delete')),
  CHECK ((office_handoff_operation_id IS NULL AND office_handoff_attempt_number IS NULL)
    OR (office_handoff_operation_id IS NOT NULL AND office_handoff_attempt_number IS NOT NULL AND proposal_kind = 'rename')),
  CHECK (deadline_unix_ms - created_unix_ms BETWEEN 1 AND 2000)
))sql";

// At most one current object per platform key; replaced objects keep their
// key for history.
inline constexpr std::string_view local_objects_current_platform_idx = R"sql(CREATE UNIQUE INDEX local_objects_current_platform_idx ON local_objects (root_key, platform_key) WHERE lifecycle <> 'replaced')sql";

// A remote item stands for at most one current local object.
inline constexpr std::string_view local_objects_current_link_idx = R"sql(CREATE UNIQUE INDEX local_objects_current_link_idx ON local_objects (root_key, linked_item_id) WHERE linked_item_id IS NOT NULL AND lifecycle <> 'replaced')sql";

inline constexpr std::string_view local_objects_dirty_keyset_idx = R"sql(CREATE INDEX local_objects_dirty_keyset_idx ON local_objects (root_key, dirty_state, last_order, local_object_id))sql";

inline constexpr std::string_view local_observation_journal_status_keyset_idx = R"sql(CREATE INDEX local_observation_journal_status_keyset_idx ON local_observation_journal (root_key, status, durable_order, event_id))sql";

inline constexpr std::string_view preoperation_proposals_pending_recovery_keyset_idx = R"sql(CREATE INDEX preoperation_proposals_pending_recovery_keyset_idx ON preoperation_proposals (root_key, decision_state, completion_state, operation_id))sql";

// Fires on naming the column at all, even with its current value: a different
// identity is a new object, never a rewrite of this one.
inline constexpr std::string_view local_objects_identity_immutable = R"sql(CREATE TRIGGER local_objects_identity_immutable BEFORE UPDATE OF root_key, local_object_id, platform_key, platform_identity_generation, creation_evidence, kind ON local_objects
BEGIN SELECT RAISE(ABORT, 'local object identity is immutable'); END)sql";

// Observed facts are frozen, the planned operation is set once, and the
// status only moves forward (settled and blocked are final).
inline constexpr std::string_view local_observation_journal_immutable = R"sql(CREATE TRIGGER local_observation_journal_immutable BEFORE UPDATE ON local_observation_journal
FOR EACH ROW WHEN NEW.root_key IS NOT OLD.root_key
  OR NEW.event_id IS NOT OLD.event_id
  OR NEW.local_object_id IS NOT OLD.local_object_id
  OR NEW.sequence IS NOT OLD.sequence
  OR NEW.source IS NOT OLD.source
  OR NEW.kind IS NOT OLD.kind
  OR NEW.observed_platform_key IS NOT OLD.observed_platform_key
  OR NEW.observed_generation IS NOT OLD.observed_generation
  OR NEW.observed_creation_evidence IS NOT OLD.observed_creation_evidence
  OR NEW.observed_journal_id IS NOT OLD.observed_journal_id
  OR NEW.observed_usn IS NOT OLD.observed_usn
  OR NEW.observed_size IS NOT OLD.observed_size
  OR NEW.observed_modified_100ns IS NOT OLD.observed_modified_100ns
  OR NEW.before_placement IS NOT OLD.before_placement
  OR NEW.after_placement IS NOT OLD.after_placement
  OR NEW.suppression_key IS NOT OLD.suppression_key
  OR NEW.suppression_operation_id IS NOT OLD.suppression_operation_id
  OR NEW.observed_unix_ms IS NOT OLD.observed_unix_ms
  OR NEW.durable_order IS NOT OLD.durable_order
  OR NEW.replay_facts_digest IS NOT OLD.replay_facts_digest
  OR (OLD.planned_operation_id IS NOT NULL AND NEW.planned_operation_id IS NOT OLD.planned_operation_id)
  OR (NEW.status IS NOT OLD.status AND NOT (
    (OLD.status = 'pending' AND NEW.status IN ('coalesced', 'planned', 'suppressed', 'blocked'))
    OR (OLD.status = 'coalesced' AND NEW.status IN ('planned', 'suppressed', 'blocked'))
    OR (OLD.status = 'planned' AND NEW.status IN ('settled', 'blocked'))
    OR (OLD.status = 'suppressed' AND NEW.status IN ('settled', 'blocked'))))
BEGIN SELECT RAISE(ABORT, 'journal facts are immutable'); END)sql";

// Compaction removes settled, unreferenced rows from the old end only: the
// newest 4096 rows that could go always stay, so a replay window survives.
// The count of newer candidates stops at 4096 to bound the work per delete.
inline constexpr std::string_view local_observation_journal_compact = R"sql(CREATE TRIGGER local_observation_journal_compact BEFORE DELETE ON local_observation_journal
FOR EACH ROW WHEN NOT (OLD.status = 'settled'
  AND OLD.planned_operation_id IS NULL
  AND OLD.suppression_operation_id IS NULL
  AND NOT EXISTS (SELECT 1 FROM preoperation_proposals p WHERE p.root_key = OLD.root_key AND p.event_id = OLD.event_id)
  AND NOT EXISTS (SELECT 1 FROM stable_content_snapshots s WHERE s.root_key = OLD.root_key AND s.local_object_id = OLD.local_object_id AND s.sequence = OLD.sequence)
  AND NOT EXISTS (SELECT 1 FROM mutation_echo_expectations e WHERE e.root_key = OLD.root_key AND e.local_object_id = OLD.local_object_id AND e.sequence = OLD.sequence)
  AND (SELECT count(*) FROM (SELECT 1 FROM local_observation_journal j
    WHERE j.root_key = OLD.root_key
      AND j.durable_order > OLD.durable_order
      AND j.status = 'settled'
      AND j.planned_operation_id IS NULL
      AND j.suppression_operation_id IS NULL
      AND NOT EXISTS (SELECT 1 FROM preoperation_proposals p WHERE p.root_key = j.root_key AND p.event_id = j.event_id)
      AND NOT EXISTS (SELECT 1 FROM stable_content_snapshots s WHERE s.root_key = j.root_key AND s.local_object_id = j.local_object_id AND s.sequence = j.sequence)
      AND NOT EXISTS (SELECT 1 FROM mutation_echo_expectations e WHERE e.root_key = j.root_key AND e.local_object_id = j.local_object_id AND e.sequence = j.sequence)
    LIMIT 4096)) >= 4096)
BEGIN SELECT RAISE(ABORT, 'journal row is retained'); END)sql";

// The platform's facts and the attached hand-offs are fixed at insert; the
// decision and the completion each leave "pending" once, in either order, and
// the carrying operation is attached once.
inline constexpr std::string_view preoperation_proposals_immutable = R"sql(CREATE TRIGGER preoperation_proposals_immutable BEFORE UPDATE ON preoperation_proposals
FOR EACH ROW WHEN NEW.root_key IS NOT OLD.root_key
  OR NEW.proposal_id IS NOT OLD.proposal_id
  OR NEW.callback_correlation_hash IS NOT OLD.callback_correlation_hash
  OR NEW.event_id IS NOT OLD.event_id
  OR NEW.local_object_id IS NOT OLD.local_object_id
  OR NEW.sequence IS NOT OLD.sequence
  OR NEW.proposal_kind IS NOT OLD.proposal_kind
  OR NEW.source_placement IS NOT OLD.source_placement
  OR NEW.destination_placement IS NOT OLD.destination_placement
  OR NEW.sealed_upload_operation_id IS NOT OLD.sealed_upload_operation_id
  OR NEW.sealed_upload_attempt_number IS NOT OLD.sealed_upload_attempt_number
  OR NEW.office_handoff_operation_id IS NOT OLD.office_handoff_operation_id
  OR NEW.office_handoff_attempt_number IS NOT OLD.office_handoff_attempt_number
  OR NEW.created_unix_ms IS NOT OLD.created_unix_ms
  OR NEW.deadline_unix_ms IS NOT OLD.deadline_unix_ms
  OR (OLD.decision_state <> 'pending' AND NEW.decision_state IS NOT OLD.decision_state)
  OR (OLD.completion_state <> 'pending' AND NEW.completion_state IS NOT OLD.completion_state)
  OR (OLD.operation_id IS NOT NULL AND NEW.operation_id IS NOT OLD.operation_id)
BEGIN SELECT RAISE(ABORT, 'proposal facts are immutable'); END)sql";

}  // namespace velmora::core::schema
