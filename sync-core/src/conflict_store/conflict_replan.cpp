#include "conflict_store/conflict_replan.h"

namespace velmora::core {

// STAND-IN (fails closed): see the header.
std::expected<void, StoreError> replan_conflict_after_newer_revision(StateStore&, std::string_view,
                                                                    std::string_view) {
  return std::unexpected(StoreError::unavailable("conflict replan after a newer revision is not available"));
}

}  // namespace velmora::core
