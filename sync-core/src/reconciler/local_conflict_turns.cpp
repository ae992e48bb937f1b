#include "reconciler/local_conflict_turns.h"

#include <vector>

#include "store/local_conflict_store/targeted_witnesses.h"
#include "reconciler/local_only_effect_checks.h"
#include "reconciler/reconciler.h"
#include "store/db/sql.h"
#include "store/echo/witness_remote_matches.h"

namespace velmora::core {
namespace {

bool witnesses_belong_to_current_plan(const Reconciler& reconciler, const RootKey& root_key,
                                      const TargetedWitnessRequest& request) {
  const std::optional<CachedLocalOnlyTurn>& cached = reconciler.cached_local_only_turn();
  return reconciler.configured_root() && request.records_witnesses &&
         reconciler.current_plan_identity() == request.plan_identity && cached && cached->root_key == root_key &&
         cached->plan_identity == request.plan_identity;
}

std::expected<void, StoreError> record_and_match(StateStore& store, const RootKey& root_key,
                                                 const LocalScanBatch& batch, const WriterFence& fence,
                                                 std::uint64_t epoch) {
  if (auto recorded = insert_targeted_conflict_witnesses(store, root_key, batch, fence, epoch); !recorded)
    return recorded;
  auto witnesses = list_targeted_witness_objects(store, root_key);
  if (!witnesses) return std::unexpected(std::move(witnesses.error()));
  for (const LocalObjectId& witness : *witnesses) {
    if (auto matches = find_witness_remote_matches(store, root_key, witness); !matches)
      return std::unexpected(std::move(matches.error()));
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> record_targeted_conflict_witnesses(Reconciler& reconciler, const RootKey& root_key,
                                                                   const TargetedWitnessRequest& request) {
  StateStore& store = reconciler.store();
  if (auto cleared = clear_targeted_conflict_witnesses(store); !cleared) return cleared;
  if (!witnesses_belong_to_current_plan(reconciler, root_key, request)) return {};
  // A turn needs the current fence, so the fence is present past this point.
  const std::optional<Digest32> turn =
      reconciler.writer_fence()
          ? issue_local_only_effect_turn(reconciler, root_key.view(), *reconciler.writer_fence(),
                                         reconciler.cached_local_only_turn()->turn_key)
          : std::nullopt;
  if (!turn || request.turn != turn) return {};

  auto tx = store.connection().begin(sql::TransactionBehavior::deferred);
  if (!tx) return std::unexpected(store_db_failure(StoreOperation::begin_transaction, tx.error()));
  // The transaction guard rolls back a failed step.
  if (auto done = record_and_match(store, root_key, request.batch, *reconciler.writer_fence(),
                                   reconciler.work_epoch());
      !done) {
    return done;
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(store_db_failure(StoreOperation::commit, committed.error()));
  return {};
}

std::expected<bool, StoreError> run_local_conflict_source_turn(Reconciler& reconciler, const RootKey& root_key,
                                                               const LocalConflictSourceRequest& request,
                                                               const std::array<std::uint8_t, 32>& turn_key) {
  const std::optional<Digest32> turn = issue_local_only_effect_turn(reconciler, root_key.view(), request.fence,
                                                                    turn_key);
  if (!turn) return false;
  StateStore& store = reconciler.store();
  auto tx = store.connection().begin(sql::TransactionBehavior::deferred);
  if (!tx) return std::unexpected(store_db_failure(StoreOperation::begin_transaction, tx.error()));
  // The step commits what it keeps through the guard; leaving the guard
  // rolls back whatever it left open, and that rollback's failure is dropped.
  return run_local_conflict_source_step(store, *tx, root_key, request, *turn);
}

}  // namespace velmora::core
