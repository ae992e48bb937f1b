#include "store/reservations/destination_occupancy.h"

#include <span>

#include "store/db/store_predicate.h"

namespace velmora::core {

std::expected<bool, StoreError> proposal_correlation_exists(StateStore& store, const RootKey& root_key,
                                                            const std::array<std::uint8_t, 32>& correlation_hash) {
  return ask_store_predicate(store, destination_occupancy_sql::proposal_correlation,
                             {root_key.view(), std::span<const std::uint8_t>(correlation_hash)});
}

std::expected<bool, StoreError> local_object_collides(StateStore& store, const RootKey& root_key,
                                                      const LocalObjectId& local_object_id,
                                                      const PlacementParentName& name) {
  return ask_store_predicate(store, destination_occupancy_sql::local_object_collision,
                             {root_key.view(), name.scope_id, local_object_id.bytes(), name.parent_kind,
                              name.parent_platform_key, name.collision_key});
}

std::expected<bool, StoreError> reservation_collides(StateStore& store, const RootKey& root_key,
                                                     std::string_view scope_id, std::string_view parent_identity,
                                                     std::string_view collision_key, std::string_view item_id) {
  return ask_store_predicate(store, destination_occupancy_sql::reservation_collision,
                             {root_key.view(), scope_id, parent_identity, collision_key, item_id});
}

}  // namespace velmora::core
