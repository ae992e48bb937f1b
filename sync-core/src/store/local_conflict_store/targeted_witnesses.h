#pragma once

// The connection's targeted conflict witnesses: the unlinked files a plan
// named as possible local conflicts. They are only valid for the plan that
// recorded them, so every new plan or finished collision plan starts empty.

#include <cstdint>
#include <expected>
#include <vector>

#include "model/conflict/writer_fence.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/scan/scan_entry.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Empties the connection's witness table in a transaction of its own.
std::expected<void, StoreError> clear_targeted_conflict_witnesses(StateStore& store);

// Records a witness for each entry of a targeted scan batch that is still
// exactly the present, dirty, unlinked file whose pending "created" or
// "content_modified" event the scan saw; a later witness of the same object
// replaces the earlier one. Nothing is written unless the batch admits
// witnesses (it is targeted), carries its fence and agrees with `fence` in
// provider, session and authority (membership is the writer's to change),
// and the epoch is not 0. Runs in the caller's transaction; a failure leaves
// what was written to the caller. An entry path with a component the name
// rules refuse is invalid stored data met while loading.
std::expected<void, StoreError> insert_targeted_conflict_witnesses(StateStore& store, const RootKey& root_key,
                                                                   const LocalScanBatch& batch,
                                                                   const WriterFence& fence, std::uint64_t epoch);

// The local objects of the root that hold a witness, in id order.
std::expected<std::vector<LocalObjectId>, StoreError> list_targeted_witness_objects(StateStore& store,
                                                                                    const RootKey& root_key);

}  // namespace velmora::core
