#pragma once

// The removals planned for items that a completed bootstrap no longer lists
// are recognised among the root's operations by their id alone.

#include <string_view>

#include "model/remote_apply/remote_apply_tasks.h"

namespace velmora::core {

constexpr bool is_bootstrap_absence_removal(std::string_view operation_id) noexcept {
  return operation_id.starts_with(bootstrap_absence_task_prefix);
}

}  // namespace velmora::core
