#include "operation_store/latest_checkpoint_revision.h"

namespace velmora::core {

std::expected<void, StoreError> check_latest_checkpoint_revision(StateStore&, const RootKey&, const OperationId&,
                                                                 const UploadContentPayloadV1&) {
  return std::unexpected(StoreError::unavailable("upload checkpoint revision cannot be proven yet"));
}

}  // namespace velmora::core
