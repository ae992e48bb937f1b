#pragma once

// Promoting a completed bootstrap: the staged scopes, tree and tasks replace
// the root's current ones in one transaction, the change feed resumes from
// the bootstrap's cursor, and what the new scope policy takes away is fenced.

#include <cstdint>
#include <expected>
#include <string>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// `plan_id` is "generation:" and the bootstrap generation in decimal.
// STAND-IN (fails closed): the promotion is not built yet; always the
// unavailable failure, writing nothing, so the staged bootstrap and the
// current tree stay as they are.
std::expected<void, StoreError> promote_bootstrap(StateStore& store, const RootKey& root_key,
                                                  const std::string& plan_id, std::int64_t generation,
                                                  std::int64_t task_count, const std::string& cursor,
                                                  std::int64_t now_unix_ms);

}  // namespace velmora::core
