#include "store/echo/receipt_followups.h"

namespace velmora::core {

std::expected<bool, StoreError> file_create_followup_updates(sql::Connection&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> echo_followup_pending(sql::Connection&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> file_update_followup_uploads(sql::Connection&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> settled_update_chain_head(sql::Connection&, const RootKey&, const OperationId&) {
  return false;
}

std::expected<bool, StoreError> check_echo_bind_obligations(sql::Connection&, const RootKey&, const OperationId&) {
  return false;
}

}  // namespace velmora::core
