#pragma once

// Single-row reads of a root's authority generations, of one local object's
// remote base and of one tree item's place. Columns keep their storage class;
// the caller decides on the values. No row is the no-rows failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

// How many authority generations the root has, and the highest (0 without
// any). Always one row.
struct AuthorityGenerationSummary {
  std::int64_t generation_count = 0;
  std::int64_t max_generation = 0;
};
sql::Result<AuthorityGenerationSummary> map_authority_generation_summary(const sql::Row& row);
sql::Result<AuthorityGenerationSummary> read_authority_generation_summary(sql::Connection& conn,
                                                                          std::string_view root_key);

// The remote base a local object was last in step with; the three base
// fields are all present or all absent.
struct LocalObjectBaseRow {
  std::string kind;
  std::int64_t platform_identity_generation = 0;
  std::optional<std::string> linked_item_id;
  std::optional<std::string> linked_scope_id;
  std::optional<std::int64_t> base_remote_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_fingerprint;
};
sql::Result<LocalObjectBaseRow> map_local_object_base_row(const sql::Row& row);
sql::Result<LocalObjectBaseRow> read_local_object_base_row(sql::Connection& conn, std::string_view root_key,
                                                           std::span<const std::uint8_t> local_object_id);

// A tree item's revision, tombstone flag (1 or 0) and parent (none at the top).
struct TreeParentTriple {
  std::int64_t revision = 0;
  std::int64_t tombstone = 0;
  std::optional<std::string> parent_item_id;
};
sql::Result<TreeParentTriple> map_tree_parent_triple(const sql::Row& row);
sql::Result<TreeParentTriple> read_tree_parent_triple(sql::Connection& conn, std::string_view root_key,
                                                      std::string_view item_id, std::string_view scope_id);

// A local object's platform key with the USN and size of its observation:
// for a file those of its stable snapshot at the sequence asked (no snapshot,
// no row), for a folder the object's own.
struct ObjectSnapshotIdentityRow {
  sql::Bytes platform_key;
  std::optional<std::int64_t> observed_usn;
  std::int64_t size = 0;
};
sql::Result<ObjectSnapshotIdentityRow> map_object_snapshot_identity_row(const sql::Row& row);
// `object_kind` is "file" or "folder".
sql::Result<ObjectSnapshotIdentityRow> read_object_snapshot_identity_row(sql::Connection& conn,
                                                                         std::string_view root_key,
                                                                         std::span<const std::uint8_t> local_object_id,
                                                                         std::int64_t sequence,
                                                                         std::string_view object_kind);

// A tree item that is not a tombstone, with its scope (not the scope-bound
// read of the remote item rows); a top item (no parent) fails the read
// at its parent column.
struct ScopedLiveTreeItemRow {
  std::string scope_id;
  std::string parent_item_id;
  std::string name;
  std::int64_t revision = 0;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_hash;
};
sql::Result<ScopedLiveTreeItemRow> map_scoped_live_tree_item_row(const sql::Row& row);
sql::Result<ScopedLiveTreeItemRow> read_scoped_live_tree_item_row(sql::Connection& conn, std::string_view root_key,
                                                     std::string_view item_id);

// What placing a live tree item under its parent needs: the item, its scope,
// the root tag of the authority generation asked for, its own link and its
// parent's link (all four parent fields absent without one).
struct TreeItemPlacementFactsRow {
  std::string name;
  std::string kind;
  std::optional<std::int64_t> size;
  std::int64_t modified_unix_ms = 0;
  sql::Bytes root_tag;
  std::string virtual_path;
  std::int64_t parent_is_scope_root = 0;
  std::optional<sql::Bytes> parent_platform_local_identity;
  std::optional<std::string> parent_link_state;
  std::optional<sql::Bytes> parent_link_token;
  std::optional<std::int64_t> parent_identity_generation;
  sql::Bytes link_token;
  std::int64_t link_identity_generation = 0;
  std::string link_state;
  std::int64_t revision = 0;
};
struct TreeItemPlacementKey {
  std::string_view root_key;
  std::string_view item_id;
  std::string_view scope_id;
  std::string_view parent_item_id;
  std::int64_t authority_generation = 0;
};
sql::Result<TreeItemPlacementFactsRow> map_tree_item_placement_facts_row(const sql::Row& row);
sql::Result<TreeItemPlacementFactsRow> read_tree_item_placement_facts_row(sql::Connection& conn,
                                                                          const TreeItemPlacementKey& key);

// The identity generation and change sequence of the dirty file an
// observation describes: the object and its latest journal entry both hold
// exactly these facts (journal id and USN absent matching absent) and its
// placement's stable parent is the one given.
struct ObservationMatchPair {
  std::int64_t platform_identity_generation = 0;
  std::int64_t local_change_sequence = 0;
};
struct ObservedFileFacts {
  std::span<const std::uint8_t> platform_key;
  std::int64_t creation_evidence = 0;
  std::int64_t modified_100ns = 0;
  std::int64_t size = 0;
  std::optional<std::span<const std::uint8_t>> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::span<const std::uint8_t> stable_parent_key;
  std::int64_t stable_parent_creation_100ns = 0;
  std::string_view stable_parent_kind;  // "root_anchor" or "platform_directory"
};
sql::Result<ObservationMatchPair> map_observation_match_pair(const sql::Row& row);
sql::Result<ObservationMatchPair> read_observation_match_pair(sql::Connection& conn, std::string_view root_key,
                                                              const ObservedFileFacts& facts);

// An accepted, still pending rename or move proposal of a local object that
// the platform's callback event at the object's journal sequence carries
// exactly: same identity observation, same before and after placements.
struct RelocationProposalRow {
  std::string proposal_id;
  std::string destination_placement;
  std::string proposal_kind;  // "rename" or "move"
};
struct RelocationProposalQuery {
  std::span<const std::uint8_t> local_object_id;
  std::int64_t sequence = 0;
  std::span<const std::uint8_t> platform_key;
  std::string_view placement;  // the object's current placement or the proposal's destination
  // None only for a rename; otherwise the root's active authority generation.
  std::optional<std::int64_t> authority_generation;
  std::int64_t platform_identity_generation = 0;
};
sql::Result<RelocationProposalRow> map_relocation_proposal_row(const sql::Row& row);
sql::Result<RelocationProposalRow> read_relocation_proposal_row(sql::Connection& conn, std::string_view root_key,
                                                                const RelocationProposalQuery& query);

}  // namespace velmora::core
