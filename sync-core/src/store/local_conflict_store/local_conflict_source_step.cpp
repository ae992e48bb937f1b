#include "store/local_conflict_store/local_conflict_source_step.h"

namespace velmora::core {

std::expected<bool, StoreError> run_local_conflict_source_step(StateStore&, sql::Transaction&, const RootKey&,
                                                               const LocalConflictSourceRequest&, const Digest32&) {
  return std::unexpected(StoreError::unavailable("local conflict source step is not available"));
}

}  // namespace velmora::core
