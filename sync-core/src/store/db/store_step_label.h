#pragma once

// The decision point the current thread's last store step reached. When a
// later step of the same reconciler request fails, the reconciler service
// reports this label as the failure stage.

#include <string>
#include <string_view>

namespace velmora::core {

void set_store_step_label(std::string_view label);
const std::string& store_step_label() noexcept;

}  // namespace velmora::core
