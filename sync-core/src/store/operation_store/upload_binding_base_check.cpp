#include "store/operation_store/upload_binding_base_check.h"

namespace velmora::core {

std::expected<bool, StoreError> upload_binding_relaxes_base_check(StateStore&, const RootKey&, const OperationId&,
                                                                  std::string_view) {
  return false;
}

}  // namespace velmora::core
