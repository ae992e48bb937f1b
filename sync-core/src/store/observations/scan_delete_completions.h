#pragma once

// Completing the pending delete proposals a scan proved: the scan's absences
// become durable deletion facts, the objects go missing and the proposals
// complete, in one immediate transaction.

#include <cstdint>
#include <expected>
#include <string>

#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct ScanDeleteCompletion {
  std::string scan_id;
};

// The number of proposals completed. STAND-IN (fails closed): the
// completion is not built yet; always the unavailable failure, writing
// nothing, so every delete proposal stays pending.
std::expected<std::int64_t, StoreError> commit_scan_delete_completions(StateStore& store, const RootKey& root_key,
                                                                      const ScanDeleteCompletion& scan);

}  // namespace velmora::core
