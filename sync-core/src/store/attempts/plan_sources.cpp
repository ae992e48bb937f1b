#include "store/attempts/plan_sources.h"

#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "model/operation/payload_checks.h"
#include "store/operation_tasks/local_mutation_plan_read.h"

namespace velmora::core {

std::expected<std::optional<PlanSources>, StoreError> read_plan_sources_and_payload(StateStore& store,
                                                                                    const RootKey& root_key,
                                                                                    const OperationId& operation_id) {
  auto stored = read_local_mutation_plan(store.connection(), root_key, operation_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  switch (stored->kind) {
    case StoredPlanKind::no_task:
    case StoredPlanKind::other_payload: return std::nullopt;
    case StoredPlanKind::invalid_plan:
    case StoredPlanKind::undecodable:
      return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
    case StoredPlanKind::plan: break;
  }
  auto events = json::read<std::vector<std::string>>(stored->source_event_ids);
  if (!events || !stored->plan) {
    return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  }
  return PlanSources{std::move(*events), std::move(*stored->plan)};
}

bool plan_matches_create_echo(const EncodedPayload& plan, std::uint64_t authority_generation,
                              const LocalObjectId& local_object_id, std::string_view expected_mutation_kind) {
  if (!validate_encoded_payload(plan)) return false;
  if (plan.source_authority_generation != authority_generation) return false;
  if (plan.local_object_id != local_object_id) return false;
  const bool kind_fits =
      (expected_mutation_kind == "file_create" && plan.object_kind == LocalMutationObjectKindV1::file) ||
      (expected_mutation_kind == "folder_create" && plan.object_kind == LocalMutationObjectKindV1::folder);
  return kind_fits && std::holds_alternative<UnlinkedLane>(plan.lane);
}

}  // namespace velmora::core
