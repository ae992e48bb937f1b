#pragma once

// Committing one batch of a root scan that is not its last: the root's
// collision staging takes it when it is staging that scan, otherwise it goes
// to the local scan tree; one transaction either way.

#include <cstdint>
#include <expected>

#include "model/operation/identifier.h"
#include "model/scan/scan_entry.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class LocalScanBatchOutcome : std::uint8_t {
  applied,  // written to the local scan tree
  kept,     // taken by the collision staging
};

// STAND-IN (fails closed): neither the collision staging of a batch nor the
// scan tree commit is built yet; always the unavailable failure, writing
// nothing, so no batch is counted as committed.
std::expected<LocalScanBatchOutcome, StoreError> commit_local_scan_batch(StateStore& store, const RootKey& root_key,
                                                                        const LocalScanBatch& batch, bool macos);

}  // namespace velmora::core
