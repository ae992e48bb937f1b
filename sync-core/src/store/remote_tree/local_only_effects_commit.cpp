#include "store/remote_tree/local_only_effects_commit.h"

namespace velmora::core {

std::expected<void, StoreError> commit_local_only_effects(StateStore&, const RootKey&, const LocalOnlyEffectsCommit&) {
  return std::unexpected(StoreError::unavailable("committing local-only effects is not available"));
}

}  // namespace velmora::core
