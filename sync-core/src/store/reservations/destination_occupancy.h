#pragma once

// Whether a name a platform callback is about to take is already held: by a
// recorded proposal of the same callback, by another present local object,
// or by a namespace reservation of another owner. Each is one statement in
// the caller's transaction; a failed read is {load, sqlite}.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace destination_occupancy_sql {
// ?1 root, ?2 callback correlation hash.
inline constexpr std::string_view proposal_correlation =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals WHERE root_key=?1 AND callback_correlation_hash=?2)";
// ?1 root, ?2 scope, ?3 the object itself, ?4 stable parent kind, ?5 stable
// parent key (lower-case hex), ?6 collision key.
inline constexpr std::string_view local_object_collision =
    "SELECT EXISTS(SELECT 1 FROM local_objects WHERE root_key=?1 AND linked_scope_id=?2 AND local_object_id<>?3"
    " AND lifecycle='present' AND json_extract(current_placement,'$.stable_parent.kind')=?4"
    " AND json_extract(current_placement,'$.stable_parent.platform_key')=?5"
    " AND json_extract(current_placement,'$.collision_key')=?6)";
// ?1 root, ?2 scope, ?3 parent identity, ?4 collision key, ?5 the item whose
// own reservation does not count.
inline constexpr std::string_view reservation_collision =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3"
    " AND collision_key=?4 AND NOT (reservation_owner_kind='item' AND reservation_owner_id=?5))";
}  // namespace destination_occupancy_sql

std::expected<bool, StoreError> proposal_correlation_exists(StateStore& store, const RootKey& root_key,
                                                            const std::array<std::uint8_t, 32>& correlation_hash);

struct PlacementParentName {
  std::string_view scope_id;
  std::string_view parent_kind;
  std::string_view parent_platform_key;  // lower-case hex
  std::string_view collision_key;
};

// Another present object of the scope whose placement has the same stable
// parent and collision key.
std::expected<bool, StoreError> local_object_collides(StateStore& store, const RootKey& root_key,
                                                      const LocalObjectId& local_object_id,
                                                      const PlacementParentName& name);

// A reservation of the name under the parent that `item_id` does not own.
std::expected<bool, StoreError> reservation_collides(StateStore& store, const RootKey& root_key,
                                                     std::string_view scope_id, std::string_view parent_identity,
                                                     std::string_view collision_key, std::string_view item_id);

}  // namespace velmora::core
