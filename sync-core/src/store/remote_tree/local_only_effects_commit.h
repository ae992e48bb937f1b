#pragma once

// Committing what a plan's local-only effects did: the turns they ran under
// are issued again and the targeted conflict witnesses are cleared, all in
// one transaction.

#include <expected>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The turn the effects were issued under and the two lists the planner hands
// over; what each list holds belongs to that planner.
struct LocalOnlyEffectsCommit {
  Digest32 turn{};
  std::vector<std::string> effects;
  bool flag = false;
  std::vector<std::string> second_effects;
};

// STAND-IN (fails closed): the commit is not built yet; always the
// unavailable failure, writing nothing, so no local-only effect is recorded
// as done.
std::expected<void, StoreError> commit_local_only_effects(StateStore& store, const RootKey& root_key,
                                                          const LocalOnlyEffectsCommit& commit);

}  // namespace velmora::core
