#include "store/observations/scan_delete_completions.h"

namespace velmora::core {

std::expected<ScanDeleteCompletions, StoreError> commit_scan_delete_completions(StateStore&, const RootKey&,
                                                                               const ScanDeleteFacts&) {
  return std::unexpected(StoreError::unavailable("scan delete completion not available"));
}

}  // namespace velmora::core
