#pragma once

// Where the sync root's Explorer registration lives and what it holds: the
// platform's manager key (machine hive), the per-user namespace class key
// and the per-user desktop namespace entry pointing at it.

#include <string_view>

namespace velmora::windows {

inline constexpr std::string_view manager_base_path =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
inline constexpr std::string_view namespace_entry_base_path =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
inline constexpr std::string_view namespace_class_base_path = "Software\\Classes\\CLSID";
// Never a sync root's class id: entries under it belong to no registration.
inline constexpr std::string_view fixed_namespace_clsid = "{0F9360C7-A2C8-49C6-8BCE-A6868A2D9C01}";
inline constexpr std::string_view display_name = "Velmora Desktop";
inline constexpr std::string_view pinned_value = "System.IsPinnedToNamespaceTree";

}  // namespace velmora::windows
