#include "store/echo/settled_update_chain.h"

namespace velmora::core {

std::expected<bool, StoreError> settled_update_chain_proven(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

}  // namespace velmora::core
