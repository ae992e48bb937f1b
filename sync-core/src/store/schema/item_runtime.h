#pragma once

// Schema objects of item runtime, platform links, residency, effect authorizations and namespace reservations.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view item_runtime_states = "";

inline constexpr std::string_view platform_item_links = "";

inline constexpr std::string_view resident_ranges = "";

inline constexpr std::string_view placeholder_effect_authorizations = "";

inline constexpr std::string_view namespace_reservations = "";

inline constexpr std::string_view local_mutation_plan_reservation_history = "";

inline constexpr std::string_view namespace_reservations_root_owner_idx = "";

inline constexpr std::string_view namespace_reservations_local_object_owner_idx = "";

inline constexpr std::string_view local_mutation_plan_reservation_history_immutable = "";

inline constexpr std::string_view local_mutation_plan_reservation_history_retained = "";

}  // namespace velmora::core::schema
