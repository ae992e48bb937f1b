#include "store/observed_delete_store/observed_delete_pass.h"

namespace velmora::core {

std::expected<bool, LocalPlanningFailure> record_observed_local_deletes(StateStore&, const RootKey&,
                                                                        const ObservedDeleteBatch&) {
  return std::unexpected(planning_failure(LocalPlanningFailureKind::invalid_input));
}

std::expected<ObservedDeletePassConclusion, LocalPlanningFailure> conclude_observed_delete_pass(StateStore&,
                                                                                                const RootKey&,
                                                                                                std::int64_t,
                                                                                                std::string_view) {
  return std::unexpected(planning_failure(LocalPlanningFailureKind::invalid_input));
}

}  // namespace velmora::core
