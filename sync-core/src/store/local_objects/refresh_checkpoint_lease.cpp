#include "store/local_objects/refresh_checkpoint_lease.h"

namespace velmora::core {

std::expected<bool, StoreError> refresh_checkpoint_lease_consistent(StateStore&, const RootKey&,
                                                                    const RefreshSuccessorCandidate&,
                                                                    RefreshSuccessorMode) {
  return false;
}

}  // namespace velmora::core
