#include "store/operation_store/echoed_file_update_settlement.h"

namespace velmora::core {

std::expected<void, StoreError> settle_echoed_file_update(StateStore&, const RootKey&, const OperationId&) {
  return std::unexpected(StoreError::unavailable("the early settlement of a file update is not available"));
}

}  // namespace velmora::core
