#pragma once

// The one-statement reads of a root's own facts: its collision scans on the
// `sync_roots` row, its scopes and their root items, its platform
// registration and its authority state. Each runs inside the caller's
// transaction as a single-row read and hands back the row as stored; the
// caller checks the values and names the step a failure belongs to. Where a
// missing row is an answer the result is optional; elsewhere it is the
// connection layer's no-rows failure, which the caller may take as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace root_read_sql {
inline constexpr std::string_view active_collision_scan_id =
    "SELECT active_collision_scan_id FROM sync_roots WHERE root_key=?1";
inline constexpr std::string_view collision_scan_ids =
    "SELECT active_collision_scan_id,collision_plan_pending_scan_id FROM sync_roots WHERE root_key=?1";
inline constexpr std::string_view staging_collision_summary =
    "SELECT staging_collision_entry_count,staging_collision_terminal_digest FROM sync_roots"
    " WHERE root_key=?1 AND staging_collision_scan_id=?2";
inline constexpr std::string_view scope_virtual_path =
    "SELECT virtual_path FROM sync_scopes WHERE root_key=?1 AND scope_id=?2";
inline constexpr std::string_view scope_of_root_item =
    "SELECT scope_id FROM scope_root_identities WHERE root_key=?1 AND item_id=?2";
inline constexpr std::string_view scope_root_item =
    "SELECT item_id FROM scope_root_identities WHERE root_key=?1 AND scope_id=?2";
inline constexpr std::string_view root_platform =
    "SELECT platform,registration_tag,provider_registration_version FROM sync_root_platforms WHERE root_key=?1";
inline constexpr std::string_view platform_tag_and_link_token =
    "SELECT platform.registration_tag,link.link_token FROM sync_root_platforms AS platform"
    " JOIN platform_item_links AS link ON link.root_key=platform.root_key"
    " WHERE platform.root_key=?1 AND link.item_id=?2 AND link.scope_id=?3";
// A link ready for its placeholder under this root's Windows registration:
// still planned, its item applied at the revision and untouched, and the
// stored create task of the same revision.
inline constexpr std::string_view planned_placeholder_link =
    "SELECT root.registration_tag,link.link_token,link.identity_generation FROM sync_root_platforms AS root"
    " JOIN platform_item_links AS link ON link.root_key=root.root_key"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " JOIN operation_tasks AS stored ON stored.root_key=root.root_key AND stored.operation_id=?4"
    " WHERE root.root_key=?1 AND root.platform='windows' AND link.item_id=?2 AND link.scope_id=?3"
    " AND link.link_state='planned' AND state.scope_id=?3 AND state.applied_revision=?5"
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='missing'"
    " AND state.local_mutation_state='clean' AND stored.intent='create_placeholder'"
    " AND stored.expected_revision=?5";
inline constexpr std::string_view active_authority_generation =
    "SELECT active_authority_generation FROM root_authority_state WHERE root_key=?1";
inline constexpr std::string_view authority_state =
    "SELECT active_authority_generation,recovery_projection_revision FROM root_authority_state WHERE root_key=?1";
inline constexpr std::string_view authority_generation_bindings =
    "SELECT account_binding,environment_binding,root_directory_identity,root_tag,provider_version"
    " FROM root_authority_generations WHERE root_key=?1 AND authority_generation=?2";
}  // namespace root_read_sql

// The active scan (none when never set); a root without a row fails.
sql::Result<std::optional<std::string>> load_active_collision_scan_id(sql::Connection& conn,
                                                                      std::string_view root_key);

struct CollisionScanIds {
  std::optional<std::string> active_scan_id;
  std::optional<std::string> pending_plan_scan_id;
};
sql::Result<CollisionScanIds> load_collision_scan_ids(sql::Connection& conn, std::string_view root_key);

// The staged entry count and terminal digest of `scan_id`; no row (another
// scan staged, or none) is the connection layer's no-rows failure.
struct StagingCollisionSummary {
  std::int64_t entry_count = 0;
  std::optional<sql::Bytes> terminal_digest;
};
sql::Result<StagingCollisionSummary> load_staging_collision_summary(sql::Connection& conn, std::string_view root_key,
                                                                    std::string_view scan_id);

// Fails (no rows) for a root without the scope.
sql::Result<std::string> load_scope_virtual_path(sql::Connection& conn, std::string_view root_key,
                                                 std::string_view scope_id);

// The scope whose root folder is the item; none when it roots no scope.
sql::Result<std::optional<std::string>> find_scope_of_root_item(sql::Connection& conn, std::string_view root_key,
                                                                std::string_view item_id);

// The root folder item of the scope; no rows when the scope has none recorded.
sql::Result<std::string> load_scope_root_item(sql::Connection& conn, std::string_view root_key,
                                              std::string_view scope_id);

// The platform stays text: its stored words ("windows", "macos") are not
// the placement platform's.
struct RootPlatformRow {
  std::string platform;
  sql::Bytes registration_tag;
  std::int64_t provider_registration_version = 0;
};
// The root's `sync_root_platforms` row; none when it has none.
sql::Result<std::optional<RootPlatformRow>> read_root_platform(sql::Connection& conn, std::string_view root_key);

struct PlatformTagAndLinkToken {
  sql::Bytes registration_tag;
  sql::Bytes link_token;
};
// No rows without the platform row or the item's link in the scope.
sql::Result<PlatformTagAndLinkToken> load_platform_tag_and_link_token(sql::Connection& conn,
                                                                      std::string_view root_key,
                                                                      std::string_view item_id,
                                                                      std::string_view scope_id);

struct PlannedPlaceholderLink {
  sql::Bytes registration_tag;
  sql::Bytes link_token;
  std::int64_t identity_generation = 0;
};
// None unless the item is ready for its placeholder (see the statement).
sql::Result<std::optional<PlannedPlaceholderLink>> find_planned_placeholder_link(
    sql::Connection& conn, std::string_view root_key, std::string_view item_id, std::string_view scope_id,
    std::string_view operation_id, std::int64_t remote_revision);

// None when the root has no active generation (it was retired); the no-rows
// failure when the root has no authority state at all.
sql::Result<std::optional<std::int64_t>> read_active_authority_generation(sql::Connection& conn,
                                                                          std::string_view root_key);

// The root's authority state row as stored: its active generation (none
// while retired) and its recovery projection revision.
struct RootAuthorityStateRow {
  std::optional<std::int64_t> active_generation;
  std::int64_t recovery_projection_revision = 0;
};
// None when the root has no state row.
sql::Result<std::optional<RootAuthorityStateRow>> read_root_authority_state_row(sql::Connection& conn,
                                                                                std::string_view root_key);

// What an authority generation was opened for, as stored (lengths unchecked).
struct AuthorityGenerationBindings {
  sql::Bytes account_binding;
  sql::Bytes environment_binding;
  sql::Bytes root_directory_identity;
  sql::Bytes root_tag;
  std::int64_t provider_version = 0;
};
// None when the root never had that generation.
sql::Result<std::optional<AuthorityGenerationBindings>> load_authority_generation_bindings(
    sql::Connection& conn, std::string_view root_key, std::int64_t authority_generation);

}  // namespace velmora::core
