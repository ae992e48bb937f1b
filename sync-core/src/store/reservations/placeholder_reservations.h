#pragma once

// Existence checks that placeholder planning asks of the namespace
// reservation store: whether the root's active authority belongs to a
// registration, whether an item holds a name, whether it has runtime state.
// Each is one read inside the caller's transaction.

#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// The root's active authority generation has this 16-byte root tag and
// provider version 1.
sql::Result<bool> root_authority_matches_registration(sql::Connection& conn, const RootKey& root_key,
                                                      std::span<const std::uint8_t> registration_tag);

// The item owns a reservation under this collision key, in any parent.
sql::Result<bool> item_holds_reservation(sql::Connection& conn, const RootKey& root_key, std::string_view item_id,
                                         std::string_view collision_key);

// The item has an `item_runtime_states` row in the root (any scope).
sql::Result<bool> runtime_state_exists(sql::Connection& conn, const RootKey& root_key, std::string_view item_id);

// Exactly this reservation, owned by the item under this name.
struct ItemReservation {
  std::string_view root_key;
  std::string_view scope_id;
  std::string_view parent_identity;
  std::string_view collision_key;
  std::string_view item_id;
  std::string_view selected_name;
};
sql::Result<bool> reservation_held_exactly(sql::Connection& conn, const ItemReservation& r);

// Claims the name for the item unless the slot is taken (by anyone, the item
// included); `reservation_held_exactly` tells who holds it afterwards.
sql::Result<void> reserve_item_name_if_free(sql::Connection& conn, const ItemReservation& r);

}  // namespace velmora::core
