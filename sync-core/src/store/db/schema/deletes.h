#pragma once

// Schema objects of observed local deletes and directory delete seals.

#include <string_view>

namespace velmora::core::schema {

// Sealed facts of an announced directory delete, one per "delete" proposal.
inline constexpr std::string_view directory_delete_seals = R"sql(
CREATE TABLE directory_delete_seals (
  root_key TEXT NOT NULL,
  proposal_id TEXT NOT NULL,
  format_version INTEGER NOT NULL CHECK (format_version = 1),
  authority_generation INTEGER NOT NULL CHECK (authority_generation > 0),
  provider_generation INTEGER NOT NULL CHECK (provider_generation > 0),
  session_generation INTEGER NOT NULL CHECK (session_generation > 0),
  membership_generation INTEGER NOT NULL CHECK (membership_generation > 0),
  root_platform_key BLOB NOT NULL CHECK (length(root_platform_key) = 32),
  parent_facts_json TEXT NOT NULL CHECK (json_valid(parent_facts_json) AND json(parent_facts_json) = parent_facts_json AND length(parent_facts_json) <= 65536),
  member_count INTEGER NOT NULL CHECK (member_count >= 0),
  members_digest BLOB NOT NULL CHECK (length(members_digest) = 32),
  phase TEXT NOT NULL CHECK (phase IN ('accepted', 'absent', 'echoed', 'cancelled')),
  PRIMARY KEY (root_key, proposal_id),
  FOREIGN KEY (root_key, proposal_id) REFERENCES preoperation_proposals (root_key, proposal_id) ON DELETE RESTRICT
)
)sql";

// The seal's members. The seal key is deferred so a writer may lay the members
// down before the seal row in the same transaction; the commit proves the seal
// exists.
inline constexpr std::string_view directory_delete_members = R"sql(
CREATE TABLE directory_delete_members (
  root_key TEXT NOT NULL,
  proposal_id TEXT NOT NULL,
  member_key TEXT NOT NULL CHECK (length(member_key) BETWEEN 1 AND 2048),
  variant TEXT NOT NULL CHECK (variant IN ('canonical_only', 'link_only', 'catalog', 'physical_only', 'terminal_catalog')),
  item_id TEXT,
  local_object_id BLOB CHECK (length(local_object_id) = 32),
  platform_key BLOB CHECK (length(platform_key) = 32),
  facts_json TEXT NOT NULL CHECK (json_valid(facts_json) AND json(facts_json) = facts_json AND length(facts_json) <= 65536),
  PRIMARY KEY (root_key, proposal_id, member_key),
  FOREIGN KEY (root_key, proposal_id) REFERENCES directory_delete_seals (root_key, proposal_id) ON DELETE RESTRICT DEFERRABLE INITIALLY DEFERRED,
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  CHECK (CASE WHEN variant = 'canonical_only' THEN item_id IS NOT NULL AND local_object_id IS NULL AND platform_key IS NULL WHEN variant = 'link_only' THEN item_id IS NOT NULL AND local_object_id IS NULL AND platform_key IS NOT NULL WHEN variant IN ('catalog', 'terminal_catalog') THEN local_object_id IS NOT NULL AND platform_key IS NOT NULL WHEN variant = 'physical_only' THEN item_id IS NULL AND local_object_id IS NULL AND platform_key IS NOT NULL ELSE 0 END)
)
)sql";

// One observed delete per local object. A candidate is still open (no parent,
// operation or membership); every later phase carries all three.
inline constexpr std::string_view observed_local_deletes = R"sql(
CREATE TABLE observed_local_deletes (
  root_key TEXT NOT NULL,
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  event_id TEXT NOT NULL,
  sequence INTEGER NOT NULL CHECK (sequence > 0),
  authority_generation INTEGER NOT NULL CHECK (authority_generation > 0),
  pass_id TEXT NOT NULL,
  facts_json TEXT NOT NULL CHECK (json_valid(facts_json) AND json(facts_json) = facts_json),
  absence_digest BLOB NOT NULL CHECK (length(absence_digest) = 32),
  phase TEXT NOT NULL CHECK (phase IN ('candidate', 'planned', 'covered', 'echoed')),
  parent_object_id BLOB CHECK (length(parent_object_id) = 32),
  source_operation_id TEXT,
  membership_digest BLOB CHECK (length(membership_digest) = 32),
  PRIMARY KEY (root_key, local_object_id),
  UNIQUE (root_key, event_id),
  FOREIGN KEY (root_key, local_object_id, sequence) REFERENCES local_observation_journal (root_key, local_object_id, sequence) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, source_operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT,
  CHECK (CASE phase WHEN 'candidate' THEN parent_object_id IS NULL AND source_operation_id IS NULL AND membership_digest IS NULL ELSE parent_object_id IS NOT NULL AND source_operation_id IS NOT NULL AND membership_digest IS NOT NULL END)
)
)sql";

inline constexpr std::string_view observed_local_delete_members = R"sql(
CREATE TABLE observed_local_delete_members (
  root_key TEXT NOT NULL,
  parent_object_id BLOB NOT NULL CHECK (length(parent_object_id) = 32),
  item_id TEXT NOT NULL,
  facts_json TEXT NOT NULL CHECK (json_valid(facts_json) AND json(facts_json) = facts_json),
  PRIMARY KEY (root_key, parent_object_id, item_id),
  FOREIGN KEY (root_key, parent_object_id) REFERENCES observed_local_deletes (root_key, local_object_id) ON DELETE RESTRICT
)
)sql";

// A deleted object that was linked, followed until its delete echoes.
inline constexpr std::string_view observed_local_delete_scopes = R"sql(
CREATE TABLE observed_local_delete_scopes (
  root_key TEXT NOT NULL,
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  item_id TEXT NOT NULL,
  platform_key BLOB NOT NULL CHECK (length(platform_key) = 32),
  identity_generation INTEGER NOT NULL CHECK (identity_generation > 0),
  creation_evidence INTEGER NOT NULL CHECK (creation_evidence >= 0),
  placement TEXT NOT NULL CHECK (json_valid(placement)),
  link_token BLOB NOT NULL CHECK (length(link_token) = 32),
  authority_generation INTEGER NOT NULL CHECK (authority_generation > 0),
  phase TEXT NOT NULL CHECK (phase IN ('unresolved', 'absent', 'echoed')),
  PRIMARY KEY (root_key, local_object_id),
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT
)
)sql";

inline constexpr std::string_view directory_delete_member_objects = R"sql(
CREATE INDEX directory_delete_member_objects ON directory_delete_members (root_key, local_object_id, proposal_id)
)sql";

inline constexpr std::string_view directory_delete_member_items = R"sql(
CREATE INDEX directory_delete_member_items ON directory_delete_members (root_key, item_id, proposal_id)
)sql";

inline constexpr std::string_view observed_local_delete_pass_idx = R"sql(
CREATE INDEX observed_local_delete_pass_idx ON observed_local_deletes (root_key, phase, pass_id, local_object_id)
)sql";

inline constexpr std::string_view directory_delete_members_no_update = R"sql(
CREATE TRIGGER directory_delete_members_no_update BEFORE UPDATE ON directory_delete_members
BEGIN SELECT RAISE(ABORT, 'immutable directory delete member'); END
)sql";

inline constexpr std::string_view directory_delete_members_no_delete = R"sql(
CREATE TRIGGER directory_delete_members_no_delete BEFORE DELETE ON directory_delete_members
BEGIN SELECT RAISE(ABORT, 'immutable directory delete member'); END
)sql";

// Only a phase step may be written, and only one of the three listed; an
// update that changes nothing is refused too. New values are compared with IS
// so a NULL cannot slip past the negated condition.
inline constexpr std::string_view directory_delete_seals_immutable = R"sql(
CREATE TRIGGER directory_delete_seals_immutable BEFORE UPDATE ON directory_delete_seals
FOR EACH ROW WHEN NOT (NEW.root_key IS OLD.root_key
  AND NEW.proposal_id IS OLD.proposal_id
  AND NEW.format_version IS OLD.format_version
  AND NEW.authority_generation IS OLD.authority_generation
  AND NEW.provider_generation IS OLD.provider_generation
  AND NEW.session_generation IS OLD.session_generation
  AND NEW.membership_generation IS OLD.membership_generation
  AND NEW.root_platform_key IS OLD.root_platform_key
  AND NEW.parent_facts_json IS OLD.parent_facts_json
  AND NEW.member_count IS OLD.member_count
  AND NEW.members_digest IS OLD.members_digest
  AND ((OLD.phase = 'accepted' AND (NEW.phase IS 'absent' OR NEW.phase IS 'cancelled'))
    OR (OLD.phase = 'absent' AND NEW.phase IS 'echoed')))
BEGIN SELECT RAISE(ABORT, 'immutable directory delete seal'); END
)sql";

inline constexpr std::string_view directory_delete_seals_no_delete = R"sql(
CREATE TRIGGER directory_delete_seals_no_delete BEFORE DELETE ON directory_delete_seals
BEGIN SELECT RAISE(ABORT, 'immutable directory delete seal'); END
)sql";

// The scope follows its object's observed delete: "absent" needs the delete to
// exist, "echoed" needs it to have echoed. Nothing else may change.
inline constexpr std::string_view observed_local_delete_scope_immutable = R"sql(
CREATE TRIGGER observed_local_delete_scope_immutable BEFORE UPDATE ON observed_local_delete_scopes
FOR EACH ROW WHEN NOT (NEW.root_key IS OLD.root_key
  AND NEW.local_object_id IS OLD.local_object_id
  AND NEW.item_id IS OLD.item_id
  AND NEW.platform_key IS OLD.platform_key
  AND NEW.identity_generation IS OLD.identity_generation
  AND NEW.creation_evidence IS OLD.creation_evidence
  AND NEW.placement IS OLD.placement
  AND NEW.link_token IS OLD.link_token
  AND NEW.authority_generation IS OLD.authority_generation
  AND ((OLD.phase = 'unresolved' AND NEW.phase IS 'absent'
      AND EXISTS (SELECT 1 FROM observed_local_deletes d WHERE d.root_key = OLD.root_key AND d.local_object_id = OLD.local_object_id))
    OR (OLD.phase = 'absent' AND NEW.phase IS 'echoed'
      AND EXISTS (SELECT 1 FROM observed_local_deletes d WHERE d.root_key = OLD.root_key AND d.local_object_id = OLD.local_object_id AND d.phase = 'echoed'))))
BEGIN SELECT RAISE(ABORT, 'observed scope facts are immutable'); END
)sql";

inline constexpr std::string_view observed_local_delete_scope_retained = R"sql(
CREATE TRIGGER observed_local_delete_scope_retained BEFORE DELETE ON observed_local_delete_scopes
BEGIN SELECT RAISE(ABORT, 'observed scope is retained'); END
)sql";

inline constexpr std::string_view observed_local_delete_facts_retained = R"sql(
CREATE TRIGGER observed_local_delete_facts_retained BEFORE DELETE ON observed_local_deletes
BEGIN SELECT RAISE(ABORT, 'observed delete facts are retained'); END
)sql";

// Members join only while their observed delete is a candidate. Without a
// parent row the trigger stays silent and the foreign key refuses the row.
inline constexpr std::string_view observed_local_delete_members_sealed = R"sql(
CREATE TRIGGER observed_local_delete_members_sealed BEFORE INSERT ON observed_local_delete_members
FOR EACH ROW WHEN EXISTS (SELECT 1 FROM observed_local_deletes d WHERE d.root_key = NEW.root_key AND d.local_object_id = NEW.parent_object_id AND d.phase <> 'candidate')
BEGIN SELECT RAISE(ABORT, 'observed membership is sealed'); END
)sql";

// The observed facts never change. Once the row has left "candidate" the
// planning facts freeze too and the phase can only move on to "echoed".
inline constexpr std::string_view observed_local_delete_facts_immutable = R"sql(
CREATE TRIGGER observed_local_delete_facts_immutable BEFORE UPDATE ON observed_local_deletes
FOR EACH ROW WHEN NEW.root_key IS NOT OLD.root_key
  OR NEW.local_object_id IS NOT OLD.local_object_id
  OR NEW.event_id IS NOT OLD.event_id
  OR NEW.sequence IS NOT OLD.sequence
  OR NEW.facts_json IS NOT OLD.facts_json
  OR NEW.absence_digest IS NOT OLD.absence_digest
  OR (OLD.phase <> 'candidate' AND (NEW.authority_generation IS NOT OLD.authority_generation
    OR NEW.parent_object_id IS NOT OLD.parent_object_id
    OR NEW.source_operation_id IS NOT OLD.source_operation_id
    OR NEW.membership_digest IS NOT OLD.membership_digest
    OR (NEW.phase IS NOT OLD.phase AND NEW.phase IS NOT 'echoed')))
BEGIN SELECT RAISE(ABORT, 'observed delete facts are immutable'); END
)sql";

inline constexpr std::string_view observed_local_delete_members_immutable = R"sql(
CREATE TRIGGER observed_local_delete_members_immutable BEFORE UPDATE ON observed_local_delete_members
BEGIN SELECT RAISE(ABORT, 'observed delete membership is immutable'); END
)sql";

inline constexpr std::string_view observed_local_delete_members_retained = R"sql(
CREATE TRIGGER observed_local_delete_members_retained BEFORE DELETE ON observed_local_delete_members
BEGIN SELECT RAISE(ABORT, 'observed delete membership is retained'); END
)sql";

}  // namespace velmora::core::schema
