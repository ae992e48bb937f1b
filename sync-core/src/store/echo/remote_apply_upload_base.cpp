#include "store/echo/remote_apply_upload_base.h"

namespace velmora::core {

std::expected<bool, StoreError> remote_apply_explains_upload_base(StateStore&, const RootKey&, const OperationId&,
                                                                  const LocalObjectId&) {
  return false;
}

}  // namespace velmora::core
