#pragma once

// The name a local file or folder holds in its parent folder while a change
// of it travels to the service, so that no remote item or other local object
// is planned onto the same name meanwhile.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/reservations/reservation_outcome.h"

namespace velmora::core {

// Reserves the placement's name (a stored placement text) for the local
// object, moving the object's one earlier reservation in place rather than
// adding a second, and answers the binding digest the planned operation is
// recorded with. Refusals (`reservation_refused`): an id that is not 32
// bytes, an unresolvable parent, a name held by another owner, an object
// already holding several reservations, a reservation that did not land
// exactly. Each step leaves its label in the thread's store step label, so a
// refusal says which step refused ("reserve-occupied" for a taken name, a
// label beginning "reserve-parent" for the parent). A failing read is
// {load, sqlite}, a failing write {write, sqlite}. Writes inside the caller's
// transaction and leaves what it wrote there on a failure: the caller rolls
// back.
std::expected<Digest32, ReservationFailure> reserve_local_object_name(StateStore& store, const RootKey& root_key,
                                                                     std::span<const std::uint8_t> local_object_id,
                                                                     std::string_view placement);

}  // namespace velmora::core
