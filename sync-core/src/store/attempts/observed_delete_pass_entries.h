#pragma once

// The reconciler's entries to the observed-delete recording of a scan pass:
// each batch of deletes is recorded in a transaction of its own, and the
// pass is concluded in one more, but only when no local object was admitted
// since the pass began (a delete seen before the object existed proves
// nothing about it).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "store/observed_delete_store/observed_delete_pass.h"
#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "store/db/state_store.h"

namespace velmora::core {

// One scan pass over the root's local objects, from its beginning until it
// is concluded. The scan fills in the progress fields and sets `ready` once
// every batch was recorded.
struct ObservedDeletePass {
  RootKey root_key;
  std::string pass_id;  // 32 lower-case hexadecimal characters
  std::int64_t authority_generation = 0;
  std::optional<std::string> resume_after;  // where the scan continues, when it stopped early
  std::uint64_t batches_recorded = 0;
  std::uint64_t deletes_recorded = 0;
  std::uint64_t deletes_refused = 0;
  std::int64_t local_object_high_water = 0;  // the root's highest local object row id at the start
  bool ready = false;
};

// Local objects were admitted since the pass began; nothing was written and
// the pass must start over.
struct ObservedDeletePassStale {};

using ObservedDeletePassCommit = std::variant<ObservedDeletePassConclusion, ObservedDeletePassStale>;

// The batch must belong to the scan of `context` (else `invalid_input`
// before any transaction). The recording's failure is returned after the
// rollback; a failed BEGIN or COMMIT is `store` at the write stage.
std::expected<bool, LocalPlanningFailure> record_observed_deletes_in_transaction(StateStore& store,
                                                                                 const ObservedDeleteScanContext& context,
                                                                                 const ObservedDeleteBatch& batch);

// `authority_generation` must be the root's active one (else
// `invalid_input`). Opens no transaction and writes nothing; a random source
// that fails is `random_unavailable`.
std::expected<ObservedDeletePass, LocalPlanningFailure> begin_observed_delete_pass(StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   std::int64_t authority_generation);

// A pass that is not ready is `invalid_input` before any transaction. Inside
// one: the authority must still be active (else `invalid_input`), and a high
// water mark below the pass's means rows went away (`replay_mismatch`).
// Every path that does not commit rolls back.
std::expected<ObservedDeletePassCommit, LocalPlanningFailure> commit_observed_delete_pass(StateStore& store,
                                                                                         ObservedDeletePass pass);

}  // namespace velmora::core
