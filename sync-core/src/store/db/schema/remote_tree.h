#pragma once

// Schema objects of the remote tree, bootstrap and subtree staging.

#include <string_view>

namespace velmora::core::schema {

// The tree as last applied. Kind and tombstone words are the remote tree
// store's to validate.
inline constexpr std::string_view sync_tree_items = R"sql(CREATE TABLE sync_tree_items (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL,
  parent_item_id TEXT,
  scope_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  revision INTEGER NOT NULL,
  modified_unix_ms INTEGER NOT NULL CHECK (modified_unix_ms >= 0),
  tombstone INTEGER NOT NULL,
  owner_id INTEGER NOT NULL,
  size INTEGER,
  content_hash TEXT,
  PRIMARY KEY (root_key, item_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key),
  FOREIGN KEY (root_key, scope_id) REFERENCES sync_scopes (root_key, scope_id)
))sql";

// No delete action on either side: a tree item or scan entry that a link
// still names cannot be deleted.
inline constexpr std::string_view item_local_links = R"sql(CREATE TABLE item_local_links (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  linked_local_identity TEXT,
  PRIMARY KEY (root_key, item_id, relative_path),
  FOREIGN KEY (root_key, item_id) REFERENCES sync_tree_items (root_key, item_id),
  FOREIGN KEY (root_key, relative_path) REFERENCES local_tree_entries (root_key, relative_path)
))sql";

inline constexpr std::string_view local_tree_entries = R"sql(CREATE TABLE local_tree_entries (
  root_key TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  local_identity TEXT NOT NULL,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified_unix_ms INTEGER NOT NULL,
  missing INTEGER NOT NULL DEFAULT 0,
  last_scan_id TEXT NOT NULL,
  PRIMARY KEY (root_key, relative_path),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

inline constexpr std::string_view sync_checkpoints = R"sql(CREATE TABLE sync_checkpoints (
  root_key TEXT PRIMARY KEY,
  cursor TEXT NOT NULL,
  generation INTEGER NOT NULL,
  last_position INTEGER NOT NULL,
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

inline constexpr std::string_view unknown_tombstones = R"sql(CREATE TABLE unknown_tombstones (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  PRIMARY KEY (root_key, item_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

// Explains the item's current state, so it goes with the item.
inline constexpr std::string_view remote_item_causes = R"sql(CREATE TABLE remote_item_causes (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL,
  position INTEGER NOT NULL CHECK (position >= 0),
  tombstone_ancestor TEXT,
  lazy_revision INTEGER CHECK (lazy_revision >= 0),
  placeholder_position INTEGER,
  placeholder_revision INTEGER,
  PRIMARY KEY (root_key, item_id),
  FOREIGN KEY (root_key, item_id) REFERENCES sync_tree_items (root_key, item_id) ON DELETE CASCADE
))sql";

// Only value ranges are checked here; the seal-then-accept order and the
// owner-only discard are the remote tree store's.
inline constexpr std::string_view subtree_stage_headers = R"sql(CREATE TABLE subtree_stage_headers (
  root_key TEXT NOT NULL,
  stage_id TEXT NOT NULL,
  owner BLOB NOT NULL CHECK (length(owner) = 32),
  generations TEXT NOT NULL,
  platform TEXT NOT NULL,
  authority_generation INTEGER,
  checkpoint_generation INTEGER NOT NULL,
  position INTEGER NOT NULL CHECK (position >= 0),
  cause_revision INTEGER NOT NULL CHECK (cause_revision >= 0),
  root_item_id TEXT NOT NULL,
  manifest_id TEXT NOT NULL,
  mutation_id TEXT NOT NULL,
  namespace_generation TEXT NOT NULL,
  declared_scope TEXT NOT NULL,
  role TEXT NOT NULL,
  expected_count INTEGER NOT NULL CHECK (expected_count > 0),
  row_count INTEGER NOT NULL DEFAULT 0 CHECK (row_count >= 0),
  sealed INTEGER NOT NULL DEFAULT 0 CHECK (sealed IN (0, 1)),
  accepted INTEGER NOT NULL DEFAULT 0 CHECK (accepted IN (0, 1)),
  canonical_scope TEXT,
  PRIMARY KEY (root_key, stage_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE RESTRICT
))sql";

// Two staged items may not take one name under one parent; items without a
// parent are not compared (NULLs are distinct in a unique key).
inline constexpr std::string_view subtree_stage_rows = R"sql(CREATE TABLE subtree_stage_rows (
  root_key TEXT NOT NULL,
  stage_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  parent_item_id TEXT,
  component_key TEXT NOT NULL,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  revision INTEGER NOT NULL CHECK (revision >= 0),
  item_json TEXT NOT NULL CHECK (length(item_json) <= 262144),
  PRIMARY KEY (root_key, stage_id, item_id),
  UNIQUE (root_key, stage_id, ordinal),
  UNIQUE (root_key, stage_id, parent_item_id, component_key),
  FOREIGN KEY (root_key, stage_id) REFERENCES subtree_stage_headers (root_key, stage_id) ON DELETE CASCADE
))sql";

inline constexpr std::string_view bootstrap_baselines = R"sql(CREATE TABLE bootstrap_baselines (
  root_key TEXT PRIMARY KEY,
  cursor TEXT NOT NULL,
  generation INTEGER NOT NULL,
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

// Shadow of sync_scopes while a bootstrap runs.
inline constexpr std::string_view bootstrap_scopes = R"sql(CREATE TABLE bootstrap_scopes (
  root_key TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  virtual_path TEXT NOT NULL,
  role TEXT NOT NULL,
  PRIMARY KEY (root_key, scope_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

// Shadow of sync_tree_items, column for column, so promotion is a plain copy.
inline constexpr std::string_view bootstrap_tree_items = R"sql(CREATE TABLE bootstrap_tree_items (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL,
  parent_item_id TEXT,
  scope_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  revision INTEGER NOT NULL,
  modified_unix_ms INTEGER NOT NULL CHECK (modified_unix_ms >= 0),
  tombstone INTEGER NOT NULL,
  owner_id INTEGER NOT NULL,
  size INTEGER,
  content_hash TEXT,
  PRIMARY KEY (root_key, item_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key),
  FOREIGN KEY (root_key, scope_id) REFERENCES bootstrap_scopes (root_key, scope_id)
))sql";

inline constexpr std::string_view bootstrap_link_retentions = R"sql(CREATE TABLE bootstrap_link_retentions (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  linked_local_identity TEXT,
  PRIMARY KEY (root_key, item_id, relative_path),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

inline constexpr std::string_view sync_tree_parent_idx = R"sql(CREATE INDEX sync_tree_parent_idx ON sync_tree_items (root_key, parent_item_id))sql";

inline constexpr std::string_view sync_tree_scope_parent_idx = R"sql(CREATE INDEX sync_tree_scope_parent_idx ON sync_tree_items (root_key, scope_id, parent_item_id))sql";

inline constexpr std::string_view bootstrap_tree_scope_parent_idx = R"sql(CREATE INDEX bootstrap_tree_scope_parent_idx ON bootstrap_tree_items (root_key, scope_id, parent_item_id))sql";

// The three subtree_* indexes serve the subtree readiness probes, which look
// up an item's pending applies, operations and echoes.
inline constexpr std::string_view subtree_checkpoint_item_idx = R"sql(CREATE INDEX subtree_checkpoint_item_idx ON remote_apply_checkpoints (root_key, item_id, phase))sql";

// Named with INDEXED BY by a readiness probe: the name must not change.
inline constexpr std::string_view subtree_operation_item_idx = R"sql(CREATE INDEX subtree_operation_item_idx ON operation_tasks (root_key, affected_identities, intent, executor_family))sql";

inline constexpr std::string_view subtree_echo_item_idx = R"sql(CREATE INDEX subtree_echo_item_idx ON mutation_echo_expectations (root_key, expected_item_id, echo_state))sql";

}  // namespace velmora::core::schema
