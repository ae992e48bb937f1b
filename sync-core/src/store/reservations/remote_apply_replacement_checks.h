#pragma once

// Yes-or-no questions the replacement of a local object after an
// acknowledged remote apply asks about the item's parent, its name slot and
// its pending remote work. Each is one read inside the caller's transaction;
// a failing read is the load failure.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes when the attempt's lease names the scope root as the parent ("" or
// "/") and the root's active authority generation has `parent_key` as its
// root directory identity.
std::expected<bool, StoreError> lease_targets_scope_root(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id, std::int64_t attempt_number,
                                                         const PlatformKey& parent_key);

// Yes when the present folder object with that key, creation evidence and
// journal id is linked to the parent item of `item_id` (to any item of the
// child's scope when `any_parent` is set), its link is present for its key
// at its generation and validated at a USN above 0 not above the object's,
// and folder, link and item runtime are settled (clean, no conflict, active,
// placeholder present).
std::expected<bool, StoreError> parent_folder_object_settled(StateStore& store, const RootKey& root_key,
                                                             std::string_view item_id, const PlatformKey& parent_key,
                                                             std::int64_t parent_creation_evidence,
                                                             const std::array<std::uint8_t, 8>& journal_id,
                                                             bool any_parent);

// Yes when the present, clean object's item owns exactly one reservation,
// under the item's tree parent, holding the object's placement's collision
// key and component, and `new_placement` keeps that component and stable
// parent.
std::expected<bool, StoreError> object_reservation_matches_placement(StateStore& store, const RootKey& root_key,
                                                                     const LocalObjectId& object_id,
                                                                     std::string_view new_placement);

// Yes when an item-owned reservation of the item has the placement's
// collision key and its component as the selected name.
std::expected<bool, StoreError> item_reservation_matches_placement(StateStore& store, const RootKey& root_key,
                                                                   std::string_view item_id,
                                                                   std::string_view placement);

// Whether the item's pending remote action is "metadata"; the item's runtime
// row must exist.
std::expected<bool, StoreError> pending_action_is_metadata(StateStore& store, const RootKey& root_key,
                                                           std::string_view item_id);

// Yes when a metadata-only change at `revision` leaves the object's bound
// content as it is: the object's base equals the item's runtime base, which
// is the bound, applied content (and the tree's hash); the base size, the
// current size and the tree size are `size`; the tree is at `revision`, the
// item waits for exactly a metadata change at it and for no new content.
std::expected<bool, StoreError> metadata_pending_keeps_bound_content(StateStore& store, const RootKey& root_key,
                                                                     const LocalObjectId& object_id,
                                                                     std::int64_t size, std::int64_t revision);

}  // namespace velmora::core
