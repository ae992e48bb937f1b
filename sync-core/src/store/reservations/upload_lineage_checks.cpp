#include "store/reservations/upload_lineage_checks.h"

namespace velmora::core {

std::expected<bool, StoreError> is_current_upload_of_dirty_object(sql::Connection&, const RootKey&,
                                                                  const OperationId&) {
  return false;
}

std::expected<bool, StoreError> resolve_superseded_bind_endpoint(sql::Connection&, const RootKey&,
                                                                 const OperationId&) {
  return false;
}

}  // namespace velmora::core
