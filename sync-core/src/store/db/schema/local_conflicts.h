#pragma once

// Schema objects of local conflict sources, attention, original retirements and business children.

#include <string_view>

namespace velmora::core::schema {

// One row per recovery record; the two checks keep the review and presence
// words from contradicting each other.
inline constexpr std::string_view local_conflict_attention = R"sql(
CREATE TABLE local_conflict_attention (
  recovery_id TEXT PRIMARY KEY,
  review_state TEXT NOT NULL DEFAULT 'needs_review' CHECK (review_state IN ('needs_review', 'reviewed', 'copy_removed')),
  presence_state TEXT NOT NULL DEFAULT 'available' CHECK (presence_state IN ('available', 'removed_outside', 'unknown')),
  notice_consumed INTEGER NOT NULL DEFAULT 0 CHECK (notice_consumed IN (0, 1)),
  FOREIGN KEY (recovery_id) REFERENCES recovery_records (recovery_id) ON DELETE RESTRICT,
  CHECK (NOT (review_state = 'copy_removed' AND presence_state = 'available')),
  CHECK (presence_state <> 'removed_outside' OR review_state IN ('copy_removed', 'reviewed'))
)
)sql";

// The sealed source of one conflict generation and its saved copy. The phase
// order is the store's business; the checks only hold the facts each phase
// needs. The all-or-nothing groups test IS NOT NULL explicitly, because a
// comparison with a NULL member would leave the CHECK NULL, which passes.
inline constexpr std::string_view local_conflict_sources = R"sql(
CREATE TABLE local_conflict_sources (
  root_key TEXT NOT NULL,
  conflict_id TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation BETWEEN 1 AND 16),
  authority_generation INTEGER NOT NULL CHECK (authority_generation > 0),
  local_object_id BLOB NOT NULL CHECK (length(local_object_id) = 32),
  platform_key BLOB NOT NULL CHECK (length(platform_key) = 32),
  identity_generation INTEGER NOT NULL CHECK (identity_generation > 0),
  sequence INTEGER NOT NULL CHECK (sequence > 0),
  creation_evidence INTEGER NOT NULL CHECK (creation_evidence >= 0),
  modified_100ns INTEGER NOT NULL CHECK (modified_100ns >= 0),
  size INTEGER NOT NULL CHECK (size >= 0),
  journal_id BLOB NOT NULL CHECK (length(journal_id) = 8),
  usn INTEGER NOT NULL CHECK (usn > 0),
  placement TEXT NOT NULL CHECK (json_valid(placement) AND json(placement) = placement AND CASE WHEN json_valid(placement) THEN json_type(placement) = 'object' ELSE 0 END),
  canonical_snapshot TEXT NOT NULL CHECK (json_valid(canonical_snapshot) AND json(canonical_snapshot) = canonical_snapshot AND CASE WHEN json_valid(canonical_snapshot) THEN json_type(canonical_snapshot) = 'object' ELSE 0 END AND length(canonical_snapshot) <= 65536),
  source_link_token BLOB CHECK (length(source_link_token) = 32),
  source_relationship TEXT NOT NULL CHECK (source_relationship IN ('ordinary', 'office_plain_successor')),
  frozen_base_revision INTEGER,
  frozen_base_version INTEGER,
  frozen_base_fingerprint TEXT,
  copy_component TEXT CHECK (length(copy_component) BETWEEN 1 AND 1024),
  copy_identity BLOB,
  copy_creation INTEGER,
  copy_parent_creation INTEGER,
  copy_size INTEGER,
  copy_sha256 BLOB,
  copy_md5 BLOB,
  phase TEXT NOT NULL CHECK (phase IN ('awaiting_source', 'source_sealed', 'copy_durable', 'original_releasing', 'original_completed', 'blocked')),
  sha256 BLOB CHECK (length(sha256) = 32),
  md5 BLOB CHECK (length(md5) = 16),
  PRIMARY KEY (root_key, conflict_id, generation),
  UNIQUE (root_key, local_object_id, sequence),
  FOREIGN KEY (root_key, conflict_id, generation) REFERENCES conflict_generations (root_key, conflict_id, generation) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  CHECK (source_relationship <> 'office_plain_successor' OR source_link_token IS NOT NULL),
  CHECK (CASE phase WHEN 'awaiting_source' THEN sha256 IS NULL AND md5 IS NULL WHEN 'blocked' THEN (sha256 IS NULL) = (md5 IS NULL) ELSE sha256 IS NOT NULL AND md5 IS NOT NULL END),
  CHECK ((copy_identity IS NULL AND copy_creation IS NULL AND copy_parent_creation IS NULL AND copy_size IS NULL AND copy_sha256 IS NULL AND copy_md5 IS NULL) OR (copy_identity IS NOT NULL AND copy_creation IS NOT NULL AND copy_parent_creation IS NOT NULL AND copy_size IS NOT NULL AND copy_sha256 IS NOT NULL AND copy_md5 IS NOT NULL AND copy_component IS NOT NULL AND sha256 IS NOT NULL AND md5 IS NOT NULL AND length(copy_identity) = 32 AND copy_identity <> platform_key AND copy_creation > 0 AND copy_parent_creation > 0 AND copy_size = size AND copy_sha256 = sha256 AND copy_md5 = md5)),
  CHECK (phase <> 'copy_durable' OR copy_identity IS NOT NULL),
  CHECK ((frozen_base_revision IS NULL AND frozen_base_version IS NULL AND frozen_base_fingerprint IS NULL) OR (frozen_base_revision IS NOT NULL AND frozen_base_version IS NOT NULL AND frozen_base_fingerprint IS NOT NULL AND frozen_base_revision >= 0 AND frozen_base_version > 0 AND length(frozen_base_fingerprint) BETWEEN 1 AND 1024))
)
)sql";

// The turns in which the original is retired. A turn is born "releasing" and
// ends once; evidence fields are only ever added.
inline constexpr std::string_view local_conflict_original_retirements = R"sql(
CREATE TABLE local_conflict_original_retirements (
  root_key TEXT NOT NULL,
  conflict_id TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation > 0),
  turn INTEGER NOT NULL CHECK (turn > 0),
  facts TEXT NOT NULL CHECK (json_valid(facts) AND json(facts) = facts AND length(facts) <= 131072),
  phase TEXT NOT NULL CHECK (phase IN ('releasing', 'cancelled_before_native', 'completed')),
  native_uncertain INTEGER NOT NULL CHECK (native_uncertain IN (0, 1)),
  effect_authorized INTEGER NOT NULL DEFAULT 0 CHECK (effect_authorized IN (0, 1)),
  guard_certificate TEXT CHECK (json_valid(guard_certificate) AND json(guard_certificate) = guard_certificate AND length(guard_certificate) <= 131072),
  observation_deferred INTEGER NOT NULL DEFAULT 0 CHECK (observation_deferred IN (0, 1)),
  completion_kind TEXT CHECK (completion_kind IN ('native_disposition_and_extinction', 'reconciled_extinction')),
  extinction_observation TEXT CHECK (json_valid(extinction_observation) AND json(extinction_observation) = extinction_observation AND length(extinction_observation) <= 131072),
  target_absence_observation TEXT CHECK (json_valid(target_absence_observation) AND json(target_absence_observation) = target_absence_observation AND length(target_absence_observation) <= 131072),
  PRIMARY KEY (root_key, conflict_id, generation, turn),
  FOREIGN KEY (root_key, conflict_id, generation) REFERENCES local_conflict_sources (root_key, conflict_id, generation) ON DELETE RESTRICT,
  CHECK ((native_uncertain = 1) = (phase = 'releasing')),
  CHECK ((guard_certificate IS NOT NULL) = (effect_authorized = 1)),
  CHECK ((completion_kind IS NOT NULL) = (phase = 'completed')),
  CHECK ((extinction_observation IS NOT NULL) = (completion_kind IS 'reconciled_extinction')),
  CHECK (target_absence_observation IS NULL OR phase IN ('completed', 'cancelled_before_native')),
  CHECK (phase <> 'completed' OR effect_authorized = 1)
)
)sql";

// One follow-up operation per conflict generation, planned during a retirement
// turn.
inline constexpr std::string_view local_conflict_business_children = R"sql(
CREATE TABLE local_conflict_business_children (
  root_key TEXT NOT NULL,
  conflict_id TEXT NOT NULL,
  generation INTEGER NOT NULL,
  retirement_turn INTEGER NOT NULL,
  business_operation_id TEXT NOT NULL,
  business_lease_generation INTEGER NOT NULL CHECK (business_lease_generation > 0),
  child_operation_id TEXT NOT NULL,
  child_definition TEXT NOT NULL CHECK (json_valid(child_definition) AND json(child_definition) = child_definition AND length(child_definition) <= 131072),
  canonical_snapshot TEXT NOT NULL CHECK (json_valid(canonical_snapshot) AND json(canonical_snapshot) = canonical_snapshot AND length(canonical_snapshot) <= 65536),
  child_epoch INTEGER CHECK (child_epoch > 0),
  child_link_token BLOB CHECK (length(child_link_token) = 32),
  phase TEXT NOT NULL CHECK (phase IN ('planned', 'bound', 'completed')),
  completion_certificate TEXT CHECK (json_valid(completion_certificate) AND json(completion_certificate) = completion_certificate AND length(completion_certificate) <= 131072),
  PRIMARY KEY (root_key, conflict_id, generation),
  UNIQUE (root_key, business_operation_id),
  UNIQUE (root_key, child_operation_id),
  FOREIGN KEY (root_key, conflict_id, generation, retirement_turn) REFERENCES local_conflict_original_retirements (root_key, conflict_id, generation, turn) ON DELETE RESTRICT,
  CHECK (CASE phase WHEN 'planned' THEN child_epoch IS NULL AND child_link_token IS NULL ELSE child_epoch IS NOT NULL AND child_link_token IS NOT NULL END),
  CHECK ((completion_certificate IS NOT NULL) = (phase = 'completed'))
)
)sql";

// At most one turn in progress per generation.
inline constexpr std::string_view local_conflict_original_retirement_active = R"sql(
CREATE UNIQUE INDEX local_conflict_original_retirement_active ON local_conflict_original_retirements (root_key, conflict_id, generation) WHERE phase = 'releasing'
)sql";

inline constexpr std::string_view local_conflict_business_child_operation = R"sql(
CREATE INDEX local_conflict_business_child_operation ON local_conflict_business_children (root_key, child_operation_id)
)sql";

// The base is fixed at insert (NULL to a value is a change too); the copy name
// may be chosen once, before the copy exists.
inline constexpr std::string_view local_conflict_source_base_immutable = R"sql(
CREATE TRIGGER local_conflict_source_base_immutable BEFORE UPDATE ON local_conflict_sources
FOR EACH ROW WHEN NEW.frozen_base_revision IS NOT OLD.frozen_base_revision
  OR NEW.frozen_base_version IS NOT OLD.frozen_base_version
  OR NEW.frozen_base_fingerprint IS NOT OLD.frozen_base_fingerprint
  OR (OLD.copy_component IS NOT NULL AND NEW.copy_component IS NOT OLD.copy_component)
BEGIN SELECT RAISE(ABORT, 'immutable local conflict source basis'); END
)sql";

inline constexpr std::string_view local_conflict_original_retirement_immutable = R"sql(
CREATE TRIGGER local_conflict_original_retirement_immutable BEFORE UPDATE ON local_conflict_original_retirements
FOR EACH ROW WHEN NEW.root_key IS NOT OLD.root_key
  OR NEW.conflict_id IS NOT OLD.conflict_id
  OR NEW.generation IS NOT OLD.generation
  OR NEW.turn IS NOT OLD.turn
  OR NEW.facts IS NOT OLD.facts
  OR (NEW.phase IS NOT OLD.phase AND NOT (OLD.phase = 'releasing' AND (NEW.phase IS 'cancelled_before_native' OR NEW.phase IS 'completed')))
  OR NEW.effect_authorized < OLD.effect_authorized
  OR NEW.observation_deferred < OLD.observation_deferred
  OR (OLD.guard_certificate IS NOT NULL AND NEW.guard_certificate IS NOT OLD.guard_certificate)
  OR (OLD.completion_kind IS NOT NULL AND NEW.completion_kind IS NOT OLD.completion_kind)
  OR (OLD.extinction_observation IS NOT NULL AND NEW.extinction_observation IS NOT OLD.extinction_observation)
  OR (OLD.target_absence_observation IS NOT NULL AND NEW.target_absence_observation IS NOT OLD.target_absence_observation)
BEGIN SELECT RAISE(ABORT, 'immutable original retirement'); END
)sql";

inline constexpr std::string_view local_conflict_original_retirement_retained = R"sql(
CREATE TRIGGER local_conflict_original_retirement_retained BEFORE DELETE ON local_conflict_original_retirements
BEGIN SELECT RAISE(ABORT, 'original retirement history retained'); END
)sql";

// Scoped to the two link columns: an update that does not name them cannot
// touch them.
inline constexpr std::string_view local_conflict_source_link_retained = R"sql(
CREATE TRIGGER local_conflict_source_link_retained BEFORE UPDATE OF source_link_token, source_relationship ON local_conflict_sources
FOR EACH ROW WHEN NEW.source_link_token IS NOT OLD.source_link_token
  OR NEW.source_relationship IS NOT OLD.source_relationship
BEGIN SELECT RAISE(ABORT, 'source link history retained'); END
)sql";

inline constexpr std::string_view local_conflict_business_child_immutable = R"sql(
CREATE TRIGGER local_conflict_business_child_immutable BEFORE UPDATE ON local_conflict_business_children
FOR EACH ROW WHEN NEW.root_key IS NOT OLD.root_key
  OR NEW.conflict_id IS NOT OLD.conflict_id
  OR NEW.generation IS NOT OLD.generation
  OR NEW.retirement_turn IS NOT OLD.retirement_turn
  OR NEW.business_operation_id IS NOT OLD.business_operation_id
  OR NEW.business_lease_generation IS NOT OLD.business_lease_generation
  OR NEW.child_operation_id IS NOT OLD.child_operation_id
  OR NEW.child_definition IS NOT OLD.child_definition
  OR NEW.canonical_snapshot IS NOT OLD.canonical_snapshot
  OR (OLD.child_epoch IS NOT NULL AND NEW.child_epoch IS NOT OLD.child_epoch)
  OR (OLD.child_link_token IS NOT NULL AND NEW.child_link_token IS NOT OLD.child_link_token)
  OR (OLD.completion_certificate IS NOT NULL AND NEW.completion_certificate IS NOT OLD.completion_certificate)
  OR (NEW.phase IS NOT OLD.phase AND NOT ((OLD.phase = 'planned' AND NEW.phase IS 'bound') OR (OLD.phase = 'bound' AND NEW.phase IS 'completed')))
BEGIN SELECT RAISE(ABORT, 'immutable local conflict child'); END
)sql";

inline constexpr std::string_view local_conflict_business_child_retained = R"sql(
CREATE TRIGGER local_conflict_business_child_retained BEFORE DELETE ON local_conflict_business_children
BEGIN SELECT RAISE(ABORT, 'local conflict child retained'); END
)sql";

}  // namespace velmora::core::schema
