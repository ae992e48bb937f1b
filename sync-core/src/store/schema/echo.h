#pragma once

// Schema objects of echo expectations, hand-offs, native echo acknowledgements and stable snapshots.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view mutation_echo_expectations = "";

inline constexpr std::string_view mutation_echo_handoffs = "";

inline constexpr std::string_view native_echo_acknowledgements = "";

inline constexpr std::string_view stable_content_snapshots = "";

inline constexpr std::string_view stable_content_snapshots_state_idx = "";

inline constexpr std::string_view mutation_echo_expectations_pending_idx = "";

inline constexpr std::string_view native_echo_ack_pending_idx = "";

inline constexpr std::string_view stable_content_snapshots_immutable = "";

inline constexpr std::string_view mutation_echo_expectations_immutable = "";

inline constexpr std::string_view mutation_echo_handoffs_immutable = "";

inline constexpr std::string_view native_echo_ack_immutable = "";

}  // namespace velmora::core::schema
