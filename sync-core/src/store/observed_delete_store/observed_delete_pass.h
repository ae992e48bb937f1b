#pragma once

// Recording the local deletes a scan pass observed, and concluding the pass:
// the scan hands over the objects it found gone in batches, and once the
// pass is over its deletes are turned into what the store acts on (the
// members and ancestors of deleted folders, cancelled attempts, the journal
// events suppressed or settled).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_planning_failure.h"
#include "store/db/state_store.h"

namespace velmora::core {

// The scan a batch belongs to, as the reconciler knows it.
struct ObservedDeleteScanContext {
  RootKey root_key;
  std::array<std::uint8_t, 32> scan_identity{};
};

// Objects one scan found gone, recorded under the pass that is running.
struct ObservedDeleteBatch {
  std::array<std::uint8_t, 32> scan_identity{};
  std::string pass_id;
  std::int64_t authority_generation = 0;
  std::vector<LocalObjectId> local_object_ids;
};

// What concluding a pass did: whether it changed anything, and how many
// deletes it concluded.
struct ObservedDeletePassConclusion {
  bool changed = false;
  std::uint64_t concluded = 0;

  friend bool operator==(const ObservedDeletePassConclusion&, const ObservedDeletePassConclusion&) = default;
};

// STAND-IN (fails closed): the recording of observed deletes (their rows,
// the absent scopes, the journal entries and the objects marked missing) is
// not built yet. Refuses every batch with `invalid_input` and writes nothing,
// so no delete is ever taken as recorded; the scan reports it again later.
std::expected<bool, LocalPlanningFailure> record_observed_local_deletes(StateStore& store, const RootKey& root_key,
                                                                        const ObservedDeleteBatch& batch);

// STAND-IN (fails closed): concluding a pass is not built yet. Refuses with
// `invalid_input` and writes nothing, so no attempt is cancelled and no
// journal event settled on a delete that was never proven.
std::expected<ObservedDeletePassConclusion, LocalPlanningFailure> conclude_observed_delete_pass(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation, std::string_view pass_id);

}  // namespace velmora::core
