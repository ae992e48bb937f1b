#include "store/conflicts/replaced_file_echo_lineage.h"

namespace velmora::core {

std::expected<bool, StoreError> check_replaced_file_echo_lineage(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

}  // namespace velmora::core
