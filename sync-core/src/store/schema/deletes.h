#pragma once

// Schema objects of observed local deletes and directory delete seals.

#include <string_view>

namespace velmora::core::schema {

inline constexpr std::string_view directory_delete_seals = "";

inline constexpr std::string_view directory_delete_members = "";

inline constexpr std::string_view observed_local_deletes = "";

inline constexpr std::string_view observed_local_delete_members = "";

inline constexpr std::string_view observed_local_delete_scopes = "";

inline constexpr std::string_view directory_delete_member_objects = "";

inline constexpr std::string_view directory_delete_member_items = "";

inline constexpr std::string_view observed_local_delete_pass_idx = "";

inline constexpr std::string_view directory_delete_members_no_update = "";

inline constexpr std::string_view directory_delete_members_no_delete = "";

inline constexpr std::string_view directory_delete_seals_immutable = "";

inline constexpr std::string_view directory_delete_seals_no_delete = "";

inline constexpr std::string_view observed_local_delete_scope_immutable = "";

inline constexpr std::string_view observed_local_delete_scope_retained = "";

inline constexpr std::string_view observed_local_delete_facts_retained = "";

inline constexpr std::string_view observed_local_delete_members_sealed = "";

inline constexpr std::string_view observed_local_delete_facts_immutable = "";

inline constexpr std::string_view observed_local_delete_members_immutable = "";

inline constexpr std::string_view observed_local_delete_members_retained = "";

}  // namespace velmora::core::schema
