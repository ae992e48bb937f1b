#pragma once

// Schema objects of item runtime, platform links, residency, effect authorizations and namespace reservations.
//
// Identifier texts here are bounded in characters.

#include <string_view>

namespace velmora::core::schema {

// The table checks tie the runtime words to the facts they need: local
// content has its version, bound revision and fingerprint together; a local
// change carries its full base; a conflict always waits for a remote revision;
// a missing placeholder holds no content. Presence tests use IS [NOT] NULL so
// no check can evaluate to NULL (which would pass).
inline constexpr std::string_view item_runtime_states = R"sql(CREATE TABLE item_runtime_states (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL CHECK (length(item_id) BETWEEN 1 AND 1024),
  scope_id TEXT NOT NULL CHECK (length(scope_id) BETWEEN 1 AND 1024),
  applied_revision INTEGER NOT NULL CHECK (applied_revision >= 0),
  content_version INTEGER CHECK (content_version >= 0),
  content_bound_revision INTEGER CHECK (content_bound_revision >= 0),
  content_fingerprint TEXT CHECK (length(content_fingerprint) BETWEEN 1 AND 1024),
  remote_lifecycle TEXT NOT NULL CHECK (remote_lifecycle IN ('active', 'tombstoned')),
  placeholder_presence TEXT NOT NULL CHECK (placeholder_presence IN ('missing', 'present')),
  content_presence TEXT NOT NULL CHECK (content_presence IN ('online_only', 'partially_resident', 'resident')),
  local_mutation_state TEXT NOT NULL CHECK (local_mutation_state IN ('clean', 'dirty', 'delete_pending')),
  pending_remote_action TEXT NOT NULL CHECK (pending_remote_action IN ('none', 'metadata', 'content', 'tombstone')),
  conflict_state TEXT NOT NULL CHECK (conflict_state IN ('none', 'detected', 'preservation_pending', 'preserving_local', 'local_copy_durable', 'applying_remote_original', 'copy_upload_pending', 'recovery_only', 'resolved', 'blocked_preserving_original')),
  pin_intent TEXT NOT NULL CHECK (pin_intent IN ('unspecified', 'unpinned', 'pinned')),
  base_revision INTEGER CHECK (base_revision >= 0),
  base_content_version INTEGER CHECK (base_content_version >= 0),
  base_content_fingerprint TEXT CHECK (length(base_content_fingerprint) BETWEEN 1 AND 1024),
  pending_revision INTEGER CHECK (pending_revision >= 0),
  pending_content_version INTEGER CHECK (pending_content_version >= 0),
  pending_content_fingerprint TEXT CHECK (length(pending_content_fingerprint) BETWEEN 1 AND 1024),
  local_change_sequence INTEGER CHECK (local_change_sequence >= 0),
  platform_identity_generation INTEGER CHECK (platform_identity_generation > 0),
  observed_placeholder_presence TEXT CHECK (observed_placeholder_presence IN ('missing', 'present')),
  observed_pin_intent TEXT CHECK (observed_pin_intent IN ('unspecified', 'unpinned', 'pinned')),
  PRIMARY KEY (root_key, item_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE CASCADE,
  CHECK ((content_version IS NULL AND content_bound_revision IS NULL AND content_fingerprint IS NULL)
    OR (content_version IS NOT NULL AND content_bound_revision IS NOT NULL AND content_fingerprint IS NOT NULL)),
  CHECK ((content_presence = 'online_only') = (content_version IS NULL)),
  CHECK (local_mutation_state = 'clean'
    OR (base_revision IS NOT NULL AND base_revision >= 0
      AND base_content_version IS NOT NULL AND base_content_version > 0
      AND base_content_fingerprint IS NOT NULL
      AND local_change_sequence IS NOT NULL AND local_change_sequence > 0)),
  CHECK (conflict_state = 'none' OR (pending_remote_action <> 'none' AND pending_revision IS NOT NULL)),
  CHECK (NOT (remote_lifecycle = 'tombstoned' AND local_mutation_state = 'clean' AND pending_remote_action = 'content')),
  CHECK (placeholder_presence <> 'missing' OR content_presence = 'online_only')
))sql";

inline constexpr std::string_view platform_item_links = R"sql(CREATE TABLE platform_item_links (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL CHECK (length(item_id) BETWEEN 1 AND 1024),
  scope_id TEXT NOT NULL CHECK (length(scope_id) BETWEEN 1 AND 1024),
  link_token BLOB NOT NULL CHECK (length(link_token) = 32),
  identity_generation INTEGER NOT NULL CHECK (identity_generation > 0),
  platform_local_identity BLOB CHECK (length(platform_local_identity) = 32),
  last_validated_usn INTEGER CHECK (last_validated_usn >= 0),
  link_state TEXT NOT NULL CHECK (link_state IN ('planned', 'present', 'unbound')),
  PRIMARY KEY (root_key, item_id),
  UNIQUE (root_key, link_token),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE CASCADE,
  FOREIGN KEY (root_key, item_id) REFERENCES item_runtime_states (root_key, item_id) ON DELETE CASCADE
))sql";

// Ranges may overlap; only an empty or inverted range is refused.
inline constexpr std::string_view resident_ranges = R"sql(CREATE TABLE resident_ranges (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL,
  content_revision INTEGER NOT NULL CHECK (content_revision >= 0),
  range_start INTEGER NOT NULL CHECK (range_start >= 0),
  range_end_exclusive INTEGER NOT NULL,
  committed INTEGER NOT NULL CHECK (committed IN (0, 1)),
  checkpoint_revision INTEGER NOT NULL CHECK (checkpoint_revision >= 0),
  PRIMARY KEY (root_key, item_id, content_revision, range_start, range_end_exclusive),
  FOREIGN KEY (root_key, item_id) REFERENCES item_runtime_states (root_key, item_id) ON DELETE CASCADE,
  CHECK (range_end_exclusive > range_start)
))sql";

// One authorization per root (the key), under a token unique across the
// database. The kind test sits in a CASE so malformed text fails the check
// instead of raising.
inline constexpr std::string_view placeholder_effect_authorizations = R"sql(CREATE TABLE placeholder_effect_authorizations (
  root_key TEXT PRIMARY KEY,
  authorization_token BLOB NOT NULL CHECK (length(authorization_token) = 32),
  operation_ids_json TEXT NOT NULL CHECK (length(operation_ids_json) BETWEEN 2 AND 65536
    AND json_valid(operation_ids_json) AND json(operation_ids_json) = operation_ids_json
    AND CASE WHEN json_valid(operation_ids_json) THEN json_type(operation_ids_json) = 'array' ELSE 0 END),
  plan_generation INTEGER NOT NULL CHECK (plan_generation > 0),
  provider_generation INTEGER NOT NULL CHECK (provider_generation > 0),
  state TEXT NOT NULL CHECK (state IN ('authorized', 'executing')),
  UNIQUE (authorization_token),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE CASCADE
))sql";

// A local object owner names itself twice, as the blob (for the foreign key
// and the one-reservation-per-object index) and as its lower-case hex text
// (for lookups by owner); the two must agree.
inline constexpr std::string_view namespace_reservations = R"sql(CREATE TABLE namespace_reservations (
  root_key TEXT NOT NULL,
  scope_id TEXT NOT NULL CHECK (length(scope_id) BETWEEN 1 AND 1024),
  parent_identity TEXT NOT NULL CHECK (length(parent_identity) BETWEEN 1 AND 1024),
  collision_key TEXT NOT NULL CHECK (length(collision_key) BETWEEN 1 AND 4096),
  reservation_owner_kind TEXT NOT NULL CHECK (reservation_owner_kind IN ('item', 'conflict', 'recovery', 'local_object')),
  reservation_owner_id TEXT NOT NULL CHECK (length(reservation_owner_id) BETWEEN 1 AND 1024),
  reservation_local_object_id BLOB CHECK (length(reservation_local_object_id) = 32),
  selected_name TEXT NOT NULL CHECK (length(selected_name) BETWEEN 1 AND 1024),
  UNIQUE (root_key, scope_id, parent_identity, collision_key),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE CASCADE,
  FOREIGN KEY (root_key, reservation_local_object_id) REFERENCES local_objects (root_key, local_object_id) ON DELETE RESTRICT,
  CHECK (CASE WHEN reservation_owner_kind = 'local_object'
    THEN reservation_local_object_id IS NOT NULL AND reservation_owner_id = lower(hex(reservation_local_object_id))
    ELSE reservation_local_object_id IS NULL END)
))sql";

inline constexpr std::string_view local_mutation_plan_reservation_history = R"sql(CREATE TABLE local_mutation_plan_reservation_history (
  root_key TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  reservation_binding_digest BLOB NOT NULL CHECK (length(reservation_binding_digest) = 32),
  PRIMARY KEY (root_key, operation_id),
  FOREIGN KEY (root_key, operation_id) REFERENCES operation_tasks (root_key, operation_id) ON DELETE RESTRICT
))sql";

inline constexpr std::string_view namespace_reservations_root_owner_idx = R"sql(CREATE INDEX namespace_reservations_root_owner_idx ON namespace_reservations (root_key, reservation_owner_kind, reservation_owner_id))sql";

// A local object holds at most one name slot.
inline constexpr std::string_view namespace_reservations_local_object_owner_idx = R"sql(CREATE UNIQUE INDEX namespace_reservations_local_object_owner_idx ON namespace_reservations (root_key, reservation_local_object_id) WHERE reservation_owner_kind = 'local_object')sql";

inline constexpr std::string_view local_mutation_plan_reservation_history_immutable = R"sql(CREATE TRIGGER local_mutation_plan_reservation_history_immutable BEFORE UPDATE ON local_mutation_plan_reservation_history
BEGIN SELECT RAISE(ABORT, 'local plan reservation history is immutable'); END)sql";

inline constexpr std::string_view local_mutation_plan_reservation_history_retained = R"sql(CREATE TRIGGER local_mutation_plan_reservation_history_retained BEFORE DELETE ON local_mutation_plan_reservation_history
BEGIN SELECT RAISE(ABORT, 'local plan reservation history is retained'); END)sql";

}  // namespace velmora::core::schema
