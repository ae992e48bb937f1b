#pragma once

// Name reservations owned by remote items.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/reservations/reservation_outcome.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Replaces the item's only name reservation by one for its current tree
// name under its tree parent. Writes inside the caller's transaction only.
std::expected<void, StoreError> reserve_item_namespace(StateStore& store, const RootKey& root_key,
                                                      std::string_view item_id);

// The same operation with its refusals kept apart from database failures:
// - unresolvable_namespace: the item is not live, has no scope, its scope path
//   or an ancestor's reserved name does not make a Windows path, or another
//   owner holds the item's collision key under its parent;
// - ambiguous_reservation: the item holds more than one reservation.
// The collision key is the fold of the item's whole path below the sync root
// (scope path, ancestors' reserved names, own name), not of its name alone.
// Writes nothing when the item's reservation already matches. Needs an open
// transaction; a refusal may leave a deleted old reservation in it, so the
// caller rolls back on any failure.
std::expected<void, ReservationFailure> try_reserve_item_namespace(StateStore& store, const RootKey& root_key,
                                                                  std::string_view item_id);

}  // namespace velmora::core
