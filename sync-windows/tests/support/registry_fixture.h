#pragma once

// Registry set-up as the platform and other programs leave it: whole trees
// written into either hive, and a manager key of a registered sync root.

#include <gtest/gtest.h>

#include <string>

#include "shell_registration/sync_root_id.h"
#include "shell_ui/namespace_layout.h"
#include "shell_ui/registration_checks.h"
#include "shell_ui/registry_tree.h"
#include "wide_text.h"

namespace velmora::windows::test {

inline void put_tree(RegistryHive hive, const std::string& path, const RegistryTree& tree) {
  win::HKEY key = nullptr;
  ASSERT_EQ(win::RegCreateKeyExW(hive_key(hive), utf16_from_utf8(path)->c_str(), 0, nullptr, 0,
                                 win::KEY_READ | win::KEY_WRITE, nullptr, &key, nullptr),
            0);
  for (const auto& [name, value] : tree.values) ASSERT_TRUE(set_registry_value(key, name, value));
  win::RegCloseKey(key);
  for (const auto& [name, child] : tree.children) put_tree(hive, join_key_path(path, name), child);
}

inline RegistryTree tree_at(RegistryHive hive, const std::string& path) {
  const auto read = read_registry_tree(hive, path);
  EXPECT_TRUE(read && *read) << path;
  return read && *read ? **read : RegistryTree{};
}

inline bool key_exists(RegistryHive hive, const std::string& path) {
  const auto read = open_key_for_read(hive, path);
  return read && *read;
}

inline RegistryValue sz(std::string_view text) { return text_registry_value(win::REG_SZ, text); }
inline RegistryValue expand_sz(std::string_view text) { return text_registry_value(win::REG_EXPAND_SZ, text); }

inline constexpr std::string_view icon = "C:\\Program Files\\Velmora\\Velmora Desktop.exe,0";

// The manager key the platform writes for a registered sync root.
inline RegistryTree manager_tree(const std::string& class_id, const std::string& sid, const std::string& folder) {
  RegistryTree tree;
  tree.values["NamespaceCLSID"] = sz(class_id);
  tree.values["DisplayNameResource"] = expand_sz("Velmora Desktop");
  tree.values["IconResource"] = expand_sz(icon);
  tree.values["Flags"] = dword_registry_value(2);
  tree.children["UserSyncRoots"].values[sid] = sz(folder);
  return tree;
}

inline std::string manager_path(const std::string& id) { return join_key_path(manager_base_path, id); }
inline std::string entry_path(const std::string& class_id) { return join_key_path(namespace_entry_base_path, class_id); }
inline std::string class_path(const std::string& class_id) { return join_key_path(namespace_class_base_path, class_id); }

// A per-user class key and entry exactly as this system writes them.
inline void put_namespace(const std::string& class_id, const std::string& id, const std::string& target) {
  const auto [entry, cls] = build_expected_namespace_trees(id, target, icon);
  put_tree(RegistryHive::user, class_path(class_id), cls);
  put_tree(RegistryHive::user, entry_path(class_id), entry);
}

}  // namespace velmora::windows::test
