#pragma once

// Writing, sweeping and removing the per-user Explorer namespace keys of
// sync roots. Every key is read in full first and read again right before
// it is changed; a key that differs from the layout in any byte is foreign
// and never changed.

#include <expected>
#include <string_view>

#include "shell_ui/registry_tree.h"

namespace velmora::windows {

// Takes this user's stale namespace entries out of the navigation pane:
// unpins their class keys, and with `remove` also deletes the entries (and
// the whole class key under the fixed class id). True when it acted.
std::expected<bool, win::HRESULT> sweep_stale_namespace_entries(RegistryHive manager_hive,
                                                                std::string_view manager_base,
                                                                std::string_view entry_base,
                                                                std::string_view class_base,
                                                                std::string_view current_class_id,
                                                                std::string_view sid_text, bool remove);

// Writes and proves the per-user class key and namespace entry of a sync
// root the platform has just registered, then sweeps this user's earlier
// entries.
std::expected<void, win::HRESULT> complete_namespace_registration(std::string_view sync_root_id,
                                                                  std::string_view sid_text,
                                                                  std::string_view folder_path,
                                                                  std::string_view icon_resource);

// Removes a per-user entry and class key left under the fixed class id when
// they hold exactly this user's layout for `sync_root_id` and the folder.
std::expected<void, win::HRESULT> remove_fixed_clsid_namespace_entry(std::string_view sync_root_id,
                                                                     std::string_view sid_text,
                                                                     std::string_view folder_path);

}  // namespace velmora::windows
