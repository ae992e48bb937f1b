#pragma once

// Whether the remote create of a folder the user made locally is still on
// its way: its plan handed the create to a mutation operation that has not
// run to its end, and nothing about the folder changed since.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/item_runtime/reservation_parent.h"

namespace velmora::core {

namespace folder_create_sql {
// ?1 root, ?2 object id, ?3 the expected parent item.
extern const std::string_view in_flight_folder_create;
}  // namespace folder_create_sql

// True only when: the folder is present, dirty and unlinked, its current
// observation is its planned creation; the plan (succeeded, under the active
// authority) describes exactly this folder at this sequence and still holds
// its name at `reservation`; the plan handed off to a create_remote_folder
// operation that waits, runs or waits for the network, under `reservation`'s
// parent; and that operation's dependencies are all satisfied by themselves
// (at most 128). A failing read is {load, sqlite}; a plan payload that is not
// JSON, or a target id that is no identifier, is invalid stored data. Reads
// only.
std::expected<bool, StoreError> folder_create_in_flight(StateStore& store, const RootKey& root_key,
                                                        const LocalObjectId& local_object_id,
                                                        const ReservationParent& reservation);

}  // namespace velmora::core
