#pragma once

// Schema objects of the operation journal.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view operation_tasks = "";

inline constexpr std::string_view operation_dependencies = "";

inline constexpr std::string_view operation_attempts = "";

inline constexpr std::string_view transfer_checkpoints = "";

inline constexpr std::string_view mutation_receipts = "";

inline constexpr std::string_view remote_apply_checkpoints = "";

inline constexpr std::string_view remote_apply_lease_facts = "";

inline constexpr std::string_view operation_tasks_executor_priority_created_idx = "";

inline constexpr std::string_view operation_attempts_state_not_before_idx = "";

inline constexpr std::string_view mutation_receipts_client_mutation_idx = "";

inline constexpr std::string_view operation_tasks_immutable = "";

}  // namespace velmora::core::schema
