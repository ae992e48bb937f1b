#include "store/conflicts/local_scan_batch_commit.h"

namespace velmora::core {

std::expected<LocalScanBatchOutcome, StoreError> commit_local_scan_batch(StateStore&, const RootKey&,
                                                                        const LocalScanBatch&, bool) {
  return std::unexpected(StoreError::unavailable("committing a local scan batch is not available"));
}

}  // namespace velmora::core
