#include "store/local_objects/scan_absences.h"

namespace velmora::core {

std::expected<void, StoreError> settle_scan_absences(StateStore&, const RootKey&, std::string_view) {
  return std::unexpected(StoreError::unavailable("scan absence settlement not available"));
}

}  // namespace velmora::core
