#include "store/local_objects/receipt_upload_checks.h"

namespace velmora::core {

std::expected<bool, StoreError> verify_create_echo_replacement_uploads(sql::Connection&, const RootKey&,
                                                                       const OperationId&) {
  return false;
}

std::expected<bool, StoreError> verify_completed_upload(sql::Connection&, const RootKey&, const OperationId&) {
  return false;
}

}  // namespace velmora::core
