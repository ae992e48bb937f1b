#pragma once

// Whether the local state a file-update echo no longer matches is explained
// by what followed it: the file replaced through bind obligations, or edited
// again with the next upload already planned. Reads only; each answers yes,
// no or a store failure.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes when the update's own completed bind starts a clean follow-up; else,
// once the replacement lanes from the echo's object are settled (with the one
// dirty file of the item that a completed bind carries, if exactly one
// does), when the item has neither a file awaiting its echo nor a follow-up
// upload, or exactly one of each and that upload's receipt and echo carry
// the binding its payload derives. A failing read is {load, sqlite}; the
// binding check's failure becomes {load, invalid_stored_data}; the other
// checks pass theirs on.
std::expected<bool, StoreError> file_update_followup_uploads(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id);

// Yes when an open replacement chain still waits on the update; else when
// the latest bind obligation of the echoed item after the echo (the one
// with the highest echo revision) has its own follow-up in order and the
// settled updates lead from the echo to it. A bind carried out by a
// committed or running relocation of the new object counts as confirmed.
// Failing reads are {load, sqlite} (the confirmed-bind read) and
// {migration, sqlite} (the latest-obligation read); the checks asked pass
// theirs on.
std::expected<bool, StoreError> check_echo_bind_obligations(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id);

}  // namespace velmora::core
