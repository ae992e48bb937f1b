#pragma once

// Completing the delete proposals a finished local scan has confirmed.

#include <cstdint>
#include <expected>
#include <string>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The finished scan, as its dedup row records it.
struct ScanDeleteFacts {
  std::string scan_id;
  std::int64_t terminal_entry_count = 0;
  std::string platform;
  std::int64_t generation = 0;
};

// The number of delete proposals completed.
struct ScanDeleteCompletions {
  std::int64_t completed = 0;

  friend bool operator==(const ScanDeleteCompletions&, const ScanDeleteCompletions&) = default;
};

// In one immediate transaction: records the scan, copies its terminal
// deletion facts, moves the matching objects to missing / delete_pending,
// coalesces their pending journal events, cancels their pending or runnable
// attempts ("local_delete_superseded") and completes the proposals.
// STAND-IN (fails closed): not built yet: always the unavailable failure,
// writing nothing.
std::expected<ScanDeleteCompletions, StoreError> commit_scan_delete_completions(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const ScanDeleteFacts& scan);

}  // namespace velmora::core
