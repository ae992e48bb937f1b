#pragma once

// Schema objects of conflicts, recovery and preservation.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view conflict_records = "";

inline constexpr std::string_view conflict_generations = "";

inline constexpr std::string_view recovery_records = "";

inline constexpr std::string_view recovery_registrations = "";

inline constexpr std::string_view preservation_work_items = "";

inline constexpr std::string_view preservation_checkpoints = "";

inline constexpr std::string_view preservation_receipts = "";

inline constexpr std::string_view preservation_checkpoints_root_phase_operation_idx = "";

inline constexpr std::string_view recovery_records_root_resolution_state_idx = "";

inline constexpr std::string_view recovery_records_root_resolution_notification_idx = "";

inline constexpr std::string_view conflict_records_root_work_keyset_idx = "";

inline constexpr std::string_view conflict_generations_root_work_keyset_idx = "";

inline constexpr std::string_view preservation_work_total_order_unique = "";

}  // namespace velmora::core::schema
