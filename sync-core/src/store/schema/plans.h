#pragma once

// Schema objects of task plans, final plans and the event journal.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view task_plans = "";

inline constexpr std::string_view tasks = "";

inline constexpr std::string_view task_checkpoints = "";

inline constexpr std::string_view event_journal = "";

inline constexpr std::string_view bootstrap_tasks = "";

inline constexpr std::string_view final_plan_tasks = "";

inline constexpr std::string_view final_plan_remote_placements = "";

inline constexpr std::string_view final_plan_local_placements = "";

inline constexpr std::string_view final_plan_local_collision_idx = "";

inline constexpr std::string_view tasks_plan_order_idx = "";

}  // namespace velmora::core::schema
