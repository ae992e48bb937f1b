#include "reconciler/current_plan_admission.h"

#include <algorithm>
#include <string>
#include <utility>

#include "store/db/sql.h"
#include "store/observations/bound_upload_sources.h"

namespace velmora::core {
namespace {

std::unexpected<LocalPlanningFailure> store_failure(const sql::DatabaseError& e, StorePhase phase) {
  const auto kind =
      e.message.empty() ? LocalPlanningFailureKind::store_without_message : LocalPlanningFailureKind::store;
  return std::unexpected(LocalPlanningFailure{kind, e.sqlite_code(), phase, {}});
}

}  // namespace

std::expected<std::vector<AdmissionSource>, LocalPlanningFailure> admit_current_local_plan(
    StateStore& store, const RootKey& root_key, const CurrentLocalPlanAdmission& request) {
  if (request.root_key != root_key.view() ||
      request.digest != current_local_plan_admission_digest(request.root_key, request.sources)) {
    return std::unexpected(planning_failure(LocalPlanningFailureKind::invalid_input));
  }
  std::vector<AdmissionSource> sources;
  for (const AdmissionSource& source : request.sources) {
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  }
  std::vector<std::string> event_ids;
  event_ids.reserve(sources.size());
  for (const AdmissionSource& source : sources) event_ids.push_back(source.event_id);

  auto tx = store.connection().begin(sql::TransactionBehavior::deferred);
  if (!tx) return store_failure(tx.error(), StorePhase::begin);
  // The transaction guard rolls a refused admission back.
  if (auto admitted = admit_local_observation_sources(store, root_key, event_ids); !admitted)
    return std::unexpected(std::move(admitted.error()));
  if (auto committed = tx->commit(); !committed) return store_failure(committed.error(), StorePhase::commit);
  return sources;
}

}  // namespace velmora::core
