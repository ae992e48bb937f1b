#pragma once

// Schema objects of replacement lanes, bind obligations, terminal facts and scan projections.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view local_replacement_lanes = "";

inline constexpr std::string_view local_replacement_bind_obligations = "";

inline constexpr std::string_view local_terminal_deletion_facts = "";

inline constexpr std::string_view local_terminal_absences = "";

inline constexpr std::string_view local_scan_dedup = "";

inline constexpr std::string_view local_collision_projection = "";

inline constexpr std::string_view local_scan_identity_projection = "";

inline constexpr std::string_view local_collision_projection_root_scan_key_idx = "";

inline constexpr std::string_view local_replacement_bind_pending_idx = "";

inline constexpr std::string_view local_replacement_bind_active_item_idx = "";

inline constexpr std::string_view local_replacement_bind_obligation_immutable = "";

}  // namespace velmora::core::schema
