#include "store/echo/upload_pre_storage_retries.h"

namespace velmora::core {

std::expected<bool, StoreError> classify_upload_pre_storage_retries(sql::Connection&, std::string_view,
                                                                    std::string_view, PreStorageTail) {
  return false;
}

std::expected<bool, StoreError> resolve_superseded_upload_chain(sql::Connection&, std::string_view,
                                                                std::string_view) {
  return false;
}

}  // namespace velmora::core
