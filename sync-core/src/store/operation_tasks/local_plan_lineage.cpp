#include "store/operation_tasks/local_plan_lineage.h"

#include "store/operation_tasks/namespace_after_create.h"
#include "store/operation_tasks/plan_supersession.h"

namespace velmora::core {

std::expected<bool, StoreError> plan_supersession_consistent(StateStore& store, const RootKey& root_key,
                                                             const OperationId& operation_id,
                                                             const EncodedPayload& plan,
                                                             std::span<const std::string> dependency_ids) {
  return check_plan_supersession_source(store, root_key, operation_id, plan, dependency_ids);
}

std::expected<bool, StoreError> plan_superseded_cleanly(StateStore& store, const RootKey& root_key,
                                                        const OperationId& operation_id, const EncodedPayload& plan,
                                                        std::span<const std::string> source_event_ids,
                                                        std::span<const std::string> dependency_ids) {
  return check_superseding_plan(store, root_key, operation_id.view(), plan, source_event_ids, dependency_ids);
}

std::expected<bool, StoreError> load_local_mutation_plan(StateStore& store, const RootKey& root_key,
                                                         const EncodedPayload& plan) {
  return namespace_after_create_chain_proven(store, root_key, plan);
}

}  // namespace velmora::core
