#include "store/reservations/witnessed_remote_file.h"

namespace velmora::core {

std::expected<void, StoreError> register_witnessed_remote_file(StateStore&, const RootKey&,
                                                               const WitnessedRemoteFile&, const WitnessedCandidate&,
                                                               const SerializedPlacement&, const WitnessContext&) {
  return std::unexpected(StoreError::invalid_input("registering a witnessed remote file is not available"));
}

}  // namespace velmora::core
