#include "store/attempts/observed_delete_pass_entries.h"

#include <array>
#include <utility>

#include "model/digest.h"
#include "store/attempts/planning_failures.h"
#include "store/db/sql.h"
#include "store/operation_tasks/dispatch_lookups.h"

namespace velmora::core {

namespace {

constexpr std::string_view local_object_high_water_sql =
    "SELECT COALESCE(MAX(rowid),0) FROM local_objects WHERE root_key=?1";

using Failure = std::unexpected<LocalPlanningFailure>;

Failure invalid() { return Failure(planning_failure(LocalPlanningFailureKind::invalid_input)); }

Failure store_failure(const sql::DatabaseError& e, StorePhase phase) {
  return Failure(LocalPlanningFailure{LocalPlanningFailureKind::store, e.sqlite_code(), phase, {}});
}

// `invalid_input` when the generation is not the active one.
std::expected<void, LocalPlanningFailure> require_active_authority(StateStore& store, const RootKey& root_key,
                                                                   std::int64_t authority_generation) {
  auto active = active_authority_generation_is(store, root_key, authority_generation);
  if (!active) return Failure(planning_failure_of(active.error()));
  if (!*active) return invalid();
  return {};
}

std::expected<std::int64_t, LocalPlanningFailure> local_object_high_water(StateStore& store,
                                                                          const RootKey& root_key) {
  auto mark = store.connection().query_i64(local_object_high_water_sql, {root_key.view()});
  if (!mark) return store_failure(mark.error(), StorePhase::inside_transaction);
  return *mark;
}

}  // namespace

std::expected<bool, LocalPlanningFailure> record_observed_deletes_in_transaction(StateStore& store,
                                                                                 const ObservedDeleteScanContext& context,
                                                                                 const ObservedDeleteBatch& batch) {
  if (batch.scan_identity != context.scan_identity) return invalid();
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return store_failure(tx.error(), StorePhase::write);
  auto recorded = record_observed_local_deletes(store, context.root_key, batch);
  if (!recorded) {
    tx->abandon();
    return Failure(recorded.error());
  }
  // A failed COMMIT leaves the connection outside the transaction: the
  // transaction rolls back whatever the commit left open.
  if (auto done = tx->commit(); !done) return store_failure(done.error(), StorePhase::write);
  return *recorded;
}

std::expected<ObservedDeletePass, LocalPlanningFailure> begin_observed_delete_pass(StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   std::int64_t authority_generation) {
  if (auto active = require_active_authority(store, root_key, authority_generation); !active) {
    return Failure(active.error());
  }
  auto mark = local_object_high_water(store, root_key);
  if (!mark) return Failure(mark.error());
  std::array<std::uint8_t, 16> id{};
  if (!store.random().fill(id)) return Failure(planning_failure(LocalPlanningFailureKind::random_unavailable));
  ObservedDeletePass pass{root_key, hex_lower(id), authority_generation, std::nullopt, 0, 0, 0, *mark, false};
  return pass;
}

std::expected<ObservedDeletePassCommit, LocalPlanningFailure> commit_observed_delete_pass(StateStore& store,
                                                                                         ObservedDeletePass pass) {
  if (!pass.ready) return invalid();
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return store_failure(tx.error(), StorePhase::write);
  // Every return below that does not commit leaves through the transaction's
  // rollback.
  if (auto active = require_active_authority(store, pass.root_key, pass.authority_generation); !active) {
    tx->abandon();
    return Failure(active.error());
  }
  auto mark = local_object_high_water(store, pass.root_key);
  if (!mark) {
    tx->abandon();
    return Failure(mark.error());
  }
  if (*mark < pass.local_object_high_water) {
    tx->abandon();
    return Failure(planning_failure(LocalPlanningFailureKind::replay_mismatch));
  }
  if (*mark > pass.local_object_high_water) {
    tx->abandon();
    return ObservedDeletePassStale{};
  }
  auto concluded = conclude_observed_delete_pass(store, pass.root_key, pass.authority_generation, pass.pass_id);
  if (!concluded) {
    tx->abandon();
    return Failure(concluded.error());
  }
  if (auto done = tx->commit(); !done) return store_failure(done.error(), StorePhase::write);
  return *concluded;
}

}  // namespace velmora::core
