#pragma once

// The one-statement checks a remote item's collision placement is planned
// from: the root's active collision scan, a deferred collision, where the
// item's links stand, and whether its parent folder is live. Each reads
// inside the caller's transaction; a failing statement is {load, sqlite}.

#include <expected>
#include <string_view>

#include "model/change/remote_change_record.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace collision_placement_sql {
inline constexpr std::string_view root_has_active_collision_scan =
    "SELECT active_collision_scan_id IS NOT NULL FROM sync_roots WHERE root_key=?1";
inline constexpr std::string_view active_collision_scan_has_key =
    "SELECT EXISTS(SELECT 1 FROM sync_roots AS root JOIN local_collision_projection AS collision"
    " ON collision.root_key=root.root_key AND collision.scan_id=root.active_collision_scan_id"
    " WHERE root.root_key=?1 AND collision.collision_key=?2)";
inline constexpr std::string_view item_has_deferred_collision_conflict =
    "SELECT EXISTS(SELECT 1 FROM conflict_records WHERE root_key=?1 AND item_id=?2"
    " AND conflict_kind='collision_deferred' AND conflict_state='detected' AND collision_snapshot_required=1"
    " AND active_tail_generation IS NULL AND preservation_operation_id IS NULL AND apply_operation_id IS NULL"
    " AND upload_operation_id IS NULL)";
inline constexpr std::string_view item_link_present_in_local_tree =
    "SELECT EXISTS(SELECT 1 FROM item_local_links AS link JOIN local_tree_entries AS entry"
    " ON entry.root_key=link.root_key AND entry.relative_path=link.relative_path"
    " AND entry.local_identity=link.linked_local_identity"
    " WHERE link.root_key=?1 AND link.item_id=?2 AND link.linked_local_identity IS NOT NULL AND entry.missing=0)";
inline constexpr std::string_view item_platform_link_settled =
    "SELECT EXISTS(SELECT 1 FROM platform_item_links AS link JOIN item_runtime_states AS state"
    " ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " WHERE link.root_key=?1 AND link.item_id=?2 AND link.link_state='present'"
    " AND link.platform_local_identity IS NOT NULL AND link.last_validated_usn IS NOT NULL"
    " AND state.platform_identity_generation=link.identity_generation AND state.placeholder_presence='present'"
    " AND state.local_mutation_state='clean')";
// A remote file the initial scan found already in place, held back only
// until its remote record arrives: ?1 root, ?2 item, ?3 size, ?4 content
// hash, ?5 the record's revision.
extern const std::string_view blocked_initial_scan_match;
}  // namespace collision_placement_sql

// A root without a row answers false.
std::expected<bool, StoreError> root_has_active_collision_scan(StateStore& store, const RootKey& root_key);
std::expected<bool, StoreError> active_collision_scan_has_key(StateStore& store, const RootKey& root_key,
                                                              std::string_view collision_key);
std::expected<bool, StoreError> item_has_deferred_collision_conflict(StateStore& store, const RootKey& root_key,
                                                                     std::string_view item_id);
std::expected<bool, StoreError> item_link_present_in_local_tree(StateStore& store, const RootKey& root_key,
                                                                std::string_view item_id);
std::expected<bool, StoreError> item_platform_link_settled(StateStore& store, const RootKey& root_key,
                                                           std::string_view item_id);
// The final plan's own live-parent statement.
std::expected<bool, StoreError> parent_folder_is_live(StateStore& store, const RootKey& root_key,
                                                      std::string_view parent_item_id, std::string_view scope_id);

// Whether the record is the remote side of a file the initial scan found in
// place and blocked: the item was never applied, its one present local
// object waits "blocked" on an unplanned scan observation of exactly its
// current facts, and the tree row holds the record's size and content below
// the record's revision. False when the record's body has no size or no
// content hash; a size or revision beyond the signed range is {load,
// invalid_stored_data}.
std::expected<bool, StoreError> find_blocked_initial_scan_match(StateStore& store, const RootKey& root_key,
                                                                std::string_view item_id,
                                                                const RemoteChangeRecord& record);

}  // namespace velmora::core
