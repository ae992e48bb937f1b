#pragma once

// The local conflict source step: run under a local-only effect turn inside
// the caller's transaction, it keeps (and commits) what it established about
// the root's local conflict sources and says whether it kept anything.

#include <expected>

#include "model/conflict/writer_fence.h"
#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What the caller acts under; the step reads the rest from the store.
struct LocalConflictSourceRequest {
  WriterFence fence;
};

// STAND-IN (fails closed): the step's source rules are not built yet, so it
// answers unavailable and writes nothing; the caller rolls its transaction
// back and no source moves on.
std::expected<bool, StoreError> run_local_conflict_source_step(StateStore& store, sql::Transaction& transaction,
                                                               const RootKey& root_key,
                                                               const LocalConflictSourceRequest& request,
                                                               const Digest32& turn);

}  // namespace velmora::core
