#include "store/reservations/superseded_upload.h"

namespace velmora::core {

std::expected<bool, StoreError> upload_superseded_by_local_mutation(StateStore&, const RootKey&, const OperationId&) {
  return false;
}

}  // namespace velmora::core
