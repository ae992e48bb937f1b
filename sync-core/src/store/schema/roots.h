#pragma once

// Schema objects of sync roots, scopes, root authority and the root-switch singletons.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view sync_roots = "";

inline constexpr std::string_view sync_root_platforms = "";

inline constexpr std::string_view sync_scopes = "";

inline constexpr std::string_view scope_root_identities = "";

inline constexpr std::string_view root_authority_generations = "";

inline constexpr std::string_view root_authority_state = "";

inline constexpr std::string_view root_switch_control = "";

inline constexpr std::string_view root_switch_registry = "";

inline constexpr std::string_view sync_scopes_root_idx = "";

inline constexpr std::string_view root_switch_control_immutable = "";

inline constexpr std::string_view root_switch_control_retained = "";

inline constexpr std::string_view root_switch_registry_monotonic = "";

inline constexpr std::string_view root_switch_registry_retained = "";

}  // namespace velmora::core::schema
