#include "store/local_objects/remote_mutation_echo.h"

namespace velmora::core {

std::expected<void, StoreError> apply_remote_mutation_echo(StateStore&, const RootKey&, const EchoedRemoteChange&,
                                                           bool) {
  return std::unexpected(StoreError::unavailable("applying a mutation echo is not available"));
}

}  // namespace velmora::core
