#pragma once

// Read-only lookups over the platform's sync-root manager keys: every
// registration with its namespace class id, and the one registration of a
// sync-root id, proven to be this user's, this folder's, and the only one
// using its class id.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell_ui/registry_tree.h"

namespace velmora::windows {

struct ManagerNamespaceClass {
  std::string sync_root_id;
  std::string class_id;
  friend bool operator==(const ManagerNamespaceClass&, const ManagerNamespaceClass&) = default;
};

struct ResolvedNamespaceClass {
  std::string class_id;
  std::string folder_path;  // as stored
  friend bool operator==(const ResolvedNamespaceClass&, const ResolvedNamespaceClass&) = default;
};

std::expected<std::vector<ManagerNamespaceClass>, win::HRESULT> list_manager_namespace_classes(
    RegistryHive hive, std::string_view base_path);
std::expected<ResolvedNamespaceClass, win::HRESULT> resolve_namespace_class(RegistryHive hive,
                                                                            std::string_view base_path,
                                                                            std::string_view sync_root_id,
                                                                            std::string_view sid_text,
                                                                            std::string_view folder_path);

}  // namespace velmora::windows
