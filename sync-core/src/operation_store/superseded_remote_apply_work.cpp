#include "operation_store/superseded_remote_apply_work.h"

namespace velmora::core {

// STAND-IN: retires nothing, so every piece of history stays as evidence.
std::expected<void, StoreError> retire_superseded_remote_apply_work(StateStore&, std::string_view, std::string_view,
                                                                   std::int64_t, std::optional<std::string_view>) {
  return {};
}

}  // namespace velmora::core
