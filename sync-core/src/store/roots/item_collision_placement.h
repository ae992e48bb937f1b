#pragma once

// Whether a remote item of a promoted plan needs planning now, and with
// which facts: its tree and runtime facts, the class of local change it
// carries, the one local entry (if any) of the root's active collision scan
// that already holds its final-plan placement, its scope's role class, the
// state of its base content and, when nothing stands in the way, the
// remote-apply operation that would apply the change. The promotion decides
// from these facts; nothing here writes. Runs inside the caller's
// transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/change/remote_change_record.h"
#include "model/item_state/placement.h"
#include "model/operation/definition.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace item_collision_sql {
// ?1 root, ?2 item.
inline constexpr std::string_view load_item_collision_facts =
    "SELECT tree.name,tree.kind,tree.parent_item_id,tree.scope_id,scope.role,state.local_mutation_state,"
    "state.content_presence,state.applied_revision,state.base_revision,state.base_content_version,"
    "state.base_content_fingerprint,state.local_change_sequence,state.content_version,state.content_bound_revision,"
    "state.content_fingerprint FROM sync_tree_items AS tree JOIN item_runtime_states AS state"
    " ON state.root_key=tree.root_key AND state.item_id=tree.item_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " WHERE tree.root_key=?1 AND tree.item_id=?2";
// ?1 root, ?2 item, ?3 collision key. Entries that are the item's own link
// do not collide with it.
inline constexpr std::string_view find_item_collisions =
    "SELECT collision.kind,collision.local_identity FROM sync_roots AS root"
    " JOIN local_collision_projection AS collision ON collision.root_key=root.root_key"
    " AND collision.scan_id=root.active_collision_scan_id"
    " WHERE root.root_key=?1 AND collision.collision_key=?3 AND NOT EXISTS(SELECT 1 FROM item_local_links AS link"
    " WHERE link.root_key=collision.root_key AND link.item_id=?2 AND link.relative_path=collision.relative_placement"
    " AND link.linked_local_identity=collision.local_identity)"
    " ORDER BY collision.relative_placement LIMIT 2";
// ?1 root, ?2 item.
inline constexpr std::string_view load_item_apply_facts =
    "SELECT tree.kind,state.placeholder_presence,state.applied_revision,state.content_presence,state.scope_id,"
    "tree.parent_item_id,tree.name,link.link_token,link.identity_generation,tree.content_hash,tree.size,"
    "tree.modified_unix_ms FROM item_runtime_states AS state JOIN sync_tree_items AS tree"
    " ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    " LEFT JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id"
    " WHERE state.root_key=?1 AND state.item_id=?2";
}  // namespace item_collision_sql

// The local change an item carries.
enum class LocalChangeClass : std::uint8_t {
  none = 0,      // or a namespace or metadata change of the linked local object
  content = 1,   // runtime state "dirty", or a linked object's content change
  deletion = 2,  // runtime state "delete_pending", or a linked object being deleted
};

enum class RemoteContentChange : std::uint8_t { same = 0, different = 1, tombstone = 2 };
enum class CollisionKind : std::uint8_t { none = 0, file = 1, folder = 2 };
enum class RoleClass : std::uint8_t { owner_or_collaborator = 0, reader = 1, other = 2 };
enum class BaseContentState : std::uint8_t { consistent = 0, incomplete_base = 1, diverged = 2 };

struct ItemCollisionPlacementPlan {
  std::string item_id;
  std::string scope_id;
  std::string name;  // the stored name, not the record's
  std::optional<std::string> parent_item_id;
  std::optional<std::int64_t> base_content_version;  // absent when NULL or negative
  std::optional<std::string> base_content_fingerprint;
  std::int64_t base_revision = 0;  // a bare folder's applied revision
  std::int64_t local_change_sequence = 0;
  std::uint64_t change_revision = 0;
  std::uint64_t change_position = 0;  // the value the record carries beside its revision
  std::int64_t conflict_timestamp = 0;
  std::optional<OperationDefinition> apply_operation;  // none with a collision or a content change
  std::optional<std::string> collision_local_identity;
  bool parent_folder_live = false;
  bool collision_deferred = false;
  LocalChangeClass local_change = LocalChangeClass::none;
  ContentPresence content_presence = ContentPresence::online_only;
  RemoteContentChange content_change = RemoteContentChange::same;
  CollisionKind collision_kind = CollisionKind::none;
  RoleClass role_class = RoleClass::other;
  BaseContentState base_content_state = BaseContentState::consistent;
};

// Failure classes, in their fixed order.
enum class CollisionPlanFailureClass : std::uint8_t {
  missing_change_sequence = 0,  // an item without any change has no local change sequence
  missing_base_revision = 1,
  invalid_stored_data = 2,
  invalid_placement = 3,
  ambiguous_collision = 4,  // two entries of the active scan hold the placement
  store_failure = 5,
};
std::string_view word(CollisionPlanFailureClass c) noexcept;

struct CollisionPlanFailure {
  CollisionPlanFailureClass failure_class = CollisionPlanFailureClass::store_failure;
  StoreError error;
};

// None: the item is in step, or something else owns it for now (an open
// bind obligation, an open local conflict family, no stored facts, a record
// kind the promotion does not plan here, ...). Reads only; a failure leaves
// the caller's transaction open for its owner.
std::expected<std::optional<ItemCollisionPlacementPlan>, CollisionPlanFailure> plan_item_collision_placement(
    StateStore& store, const RootKey& root_key, const RemoteChangeRecord& record, std::int64_t conflict_timestamp,
    PlacementPlatform platform, std::uint64_t generation);

// The remote-apply operation of the record, built from the item's current
// stored facts and stamped with `generation`. No row or a failing read is
// {load, sqlite}; an invalid row or one the item state cannot be built from
// is {load, invalid_stored_data}; a plan that fails, is not exactly one task
// or makes no operation is {write, invalid_stored_data}.
std::expected<OperationDefinition, StoreError> build_item_remote_apply_operation(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                const RemoteChangeRecord& record,
                                                                                std::int64_t local_change_sequence,
                                                                                std::uint64_t generation);

}  // namespace velmora::core
