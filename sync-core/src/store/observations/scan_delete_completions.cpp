#include "store/observations/scan_delete_completions.h"

namespace velmora::core {

std::expected<std::int64_t, StoreError> commit_scan_delete_completions(StateStore&, const RootKey&,
                                                                      const ScanDeleteCompletion&) {
  return std::unexpected(StoreError::unavailable("completing a scan's deletes is not available"));
}

}  // namespace velmora::core
