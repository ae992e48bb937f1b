#pragma once

// Schema objects of local conflict sources, attention, original retirements and business children.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view local_conflict_attention = "";

inline constexpr std::string_view local_conflict_sources = "";

inline constexpr std::string_view local_conflict_original_retirements = "";

inline constexpr std::string_view local_conflict_business_children = "";

inline constexpr std::string_view local_conflict_original_retirement_active = "";

inline constexpr std::string_view local_conflict_business_child_operation = "";

inline constexpr std::string_view local_conflict_source_base_immutable = "";

inline constexpr std::string_view local_conflict_original_retirement_immutable = "";

inline constexpr std::string_view local_conflict_original_retirement_retained = "";

inline constexpr std::string_view local_conflict_source_link_retained = "";

inline constexpr std::string_view local_conflict_business_child_immutable = "";

inline constexpr std::string_view local_conflict_business_child_retained = "";

}  // namespace velmora::core::schema
