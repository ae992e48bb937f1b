#pragma once

// Schema objects of sync roots, scopes, root authority and the root-switch singletons.

#include <string_view>

namespace velmora::core::schema {

// Only the observation order counter is checked: the collision scan and plan
// columns are maintained by the root and scope store's guarded updates.
inline constexpr std::string_view sync_roots = R"sql(CREATE TABLE sync_roots (
  root_key TEXT PRIMARY KEY,
  active_collision_scan_id TEXT,
  active_collision_entry_count INTEGER NOT NULL DEFAULT 0,
  active_collision_digest BLOB,
  active_collision_terminal_digest BLOB,
  staging_collision_scan_id TEXT,
  staging_collision_entry_count INTEGER NOT NULL DEFAULT 0,
  staging_collision_digest BLOB,
  staging_collision_terminal_digest BLOB,
  collision_plan_pending_scan_id TEXT,
  collision_plan_pending_generation INTEGER,
  collision_plan_pending_platform TEXT,
  collision_plan_phase TEXT,
  collision_plan_scope_cursor TEXT,
  collision_plan_scope_count INTEGER NOT NULL DEFAULT 0,
  collision_plan_task_count INTEGER NOT NULL DEFAULT 0,
  collision_plan_upsert_count INTEGER NOT NULL DEFAULT 0,
  collision_plan_remove_count INTEGER NOT NULL DEFAULT 0,
  collision_plan_resync_count INTEGER NOT NULL DEFAULT 0,
  collision_plan_local_count INTEGER NOT NULL DEFAULT 0,
  collision_plan_placeholder_count INTEGER NOT NULL DEFAULT 0,
  collision_plan_observed_rows INTEGER NOT NULL DEFAULT 0,
  collision_plan_task_order INTEGER NOT NULL DEFAULT 0,
  next_local_observation_order INTEGER NOT NULL DEFAULT 1 CHECK (next_local_observation_order > 0)
))sql";

// The registration tag is what the authority generations' root_tag joins on,
// so it must identify one root across the whole database.
inline constexpr std::string_view sync_root_platforms = R"sql(CREATE TABLE sync_root_platforms (
  root_key TEXT PRIMARY KEY,
  platform TEXT NOT NULL CHECK (platform IN ('windows', 'macos')),
  registration_tag BLOB NOT NULL CHECK (length(registration_tag) = 16),
  provider_registration_version INTEGER NOT NULL CHECK (provider_registration_version > 0),
  UNIQUE (registration_tag),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE CASCADE
))sql";

inline constexpr std::string_view sync_scopes = R"sql(CREATE TABLE sync_scopes (
  root_key TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  virtual_path TEXT NOT NULL,
  role TEXT NOT NULL,
  PRIMARY KEY (root_key, scope_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

// Follows both the scope and the scope's root item: losing either makes the
// identity meaningless.
inline constexpr std::string_view scope_root_identities = R"sql(CREATE TABLE scope_root_identities (
  root_key TEXT NOT NULL,
  scope_id TEXT NOT NULL,
  item_id TEXT NOT NULL CHECK (length(item_id) BETWEEN 1 AND 1024),
  PRIMARY KEY (root_key, scope_id),
  UNIQUE (root_key, item_id),
  FOREIGN KEY (root_key, scope_id) REFERENCES sync_scopes (root_key, scope_id) ON DELETE CASCADE,
  FOREIGN KEY (root_key, item_id) REFERENCES sync_tree_items (root_key, item_id) ON DELETE CASCADE
))sql";

// Insert-only history; everything written under a generation restricts its
// deletion.
inline constexpr std::string_view root_authority_generations = R"sql(CREATE TABLE root_authority_generations (
  root_key TEXT NOT NULL,
  authority_generation INTEGER NOT NULL CHECK (authority_generation > 0),
  account_binding BLOB NOT NULL CHECK (length(account_binding) = 32),
  environment_binding BLOB NOT NULL CHECK (length(environment_binding) = 32),
  root_directory_identity BLOB NOT NULL CHECK (length(root_directory_identity) = 32),
  root_incarnation BLOB NOT NULL CHECK (length(root_incarnation) = 32),
  root_tag BLOB NOT NULL CHECK (length(root_tag) = 16),
  provider_version INTEGER NOT NULL CHECK (provider_version > 0),
  creation_revision INTEGER NOT NULL CHECK (creation_revision > 0),
  PRIMARY KEY (root_key, authority_generation),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE RESTRICT
))sql";

// A NULL active generation (a retired root) leaves the generation key
// unchecked.
inline constexpr std::string_view root_authority_state = R"sql(CREATE TABLE root_authority_state (
  root_key TEXT PRIMARY KEY,
  active_authority_generation INTEGER,
  recovery_projection_revision INTEGER NOT NULL CHECK (recovery_projection_revision >= 0),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key) ON DELETE RESTRICT,
  FOREIGN KEY (root_key, active_authority_generation) REFERENCES root_authority_generations (root_key, authority_generation) ON DELETE RESTRICT
))sql";

inline constexpr std::string_view root_switch_control = R"sql(CREATE TABLE root_switch_control (
  singleton INTEGER NOT NULL CHECK (singleton = 1),
  registry_required INTEGER NOT NULL CHECK (registry_required = 1),
  PRIMARY KEY (singleton)
))sql";

inline constexpr std::string_view root_switch_registry = R"sql(CREATE TABLE root_switch_registry (
  singleton INTEGER NOT NULL CHECK (singleton = 1),
  document_version INTEGER NOT NULL CHECK (document_version = 1),
  revision INTEGER NOT NULL CHECK (revision > 0),
  document BLOB NOT NULL CHECK (length(document) BETWEEN 1 AND 4194304),
  PRIMARY KEY (singleton),
  FOREIGN KEY (singleton) REFERENCES root_switch_control (singleton) ON DELETE RESTRICT
))sql";

inline constexpr std::string_view sync_scopes_root_idx = R"sql(CREATE INDEX sync_scopes_root_idx ON sync_scopes (root_key, scope_id))sql";

inline constexpr std::string_view root_switch_control_immutable = R"sql(CREATE TRIGGER root_switch_control_immutable BEFORE UPDATE ON root_switch_control
BEGIN SELECT RAISE(ABORT, 'root switch control is immutable'); END)sql";

inline constexpr std::string_view root_switch_control_retained = R"sql(CREATE TRIGGER root_switch_control_retained BEFORE DELETE ON root_switch_control
BEGIN SELECT RAISE(ABORT, 'root switch control is retained'); END)sql";

// Every update must replace the document under the next revision: a writer
// that lost a race (same revision) or skipped one is refused.
inline constexpr std::string_view root_switch_registry_monotonic = R"sql(CREATE TRIGGER root_switch_registry_monotonic BEFORE UPDATE ON root_switch_registry
FOR EACH ROW WHEN NEW.singleton IS NOT OLD.singleton
  OR NEW.document_version IS NOT OLD.document_version
  OR NEW.revision IS NOT OLD.revision + 1
BEGIN SELECT RAISE(ABORT, 'root switch registry revision is monotonic'); END)sql";

inline constexpr std::string_view root_switch_registry_retained = R"sql(CREATE TRIGGER root_switch_registry_retained BEFORE DELETE ON root_switch_registry
BEGIN SELECT RAISE(ABORT, 'root switch registry is retained'); END)sql";

}  // namespace velmora::core::schema
