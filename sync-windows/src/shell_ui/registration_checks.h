#pragma once

// Checks of a sync root's Explorer registration against its layout before
// anything of it is trusted, snapshotted or deleted: the form of a sync-root
// id, the shape of the manager key, the per-user trees a manager key
// implies, and that a namespace class id belongs to one sync root only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell_ui/registry_tree.h"

namespace velmora::windows {

bool is_valid_sync_root_id(std::string_view id, std::string_view sid_text);
std::expected<std::string, win::HRESULT> validate_manager_shape(const RegistryTree& manager, std::string_view sync_root_id,
                                                                std::string_view sid_text, std::string_view folder_path);
// (namespace entry tree, namespace class key tree).
std::pair<RegistryTree, RegistryTree> build_expected_namespace_trees(std::string_view sync_root_id,
                                                                     std::string_view target_path,
                                                                     std::string_view icon_resource);
std::expected<void, win::HRESULT> verify_namespace_trees(const RegistryTree& class_key,
                                                         const std::optional<RegistryTree>& entry,
                                                         std::string_view sync_root_id, std::string_view sid_text,
                                                         std::string_view folder_path, const RegistryTree& manager);
std::expected<void, win::HRESULT> check_namespace_clsid_exclusive(std::string_view class_id,
                                                                  std::string_view sync_root_id, bool allow_missing);
// The account root's form: (sync-root id, class id), where a class id that no
// registration names yet (or no manager key at all) is accepted.
std::expected<void, win::HRESULT> check_namespace_clsid_exclusive_for(
    const std::pair<std::string_view, std::string_view>& root_and_class);

}  // namespace velmora::windows
