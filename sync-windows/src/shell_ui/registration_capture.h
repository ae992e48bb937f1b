#pragma once

// A sync root's Explorer registration recorded before the root is retired,
// so that an interrupted uninstall or root switch can later prove what it
// removed and never removes anything foreign in the root's name: capture
// after a complete check, a plain snapshot of whatever exists, the check of
// a recorded graph, and the listing of this user's sync roots under the
// machine's manager key. Nothing here writes to the registry.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checked_uninstall_journal/uninstall_journal.h"
#include "shell_registration/sync_root_id.h"
#include "shell_ui/registry_tree.h"

namespace velmora::windows {

struct CapturedRegistration {
  std::string class_id;
  std::vector<RegistryKeySnapshot> graph;  // canonical order
  friend bool operator==(const CapturedRegistration&, const CapturedRegistration&) = default;
};

struct UserSyncRootId {
  std::string sync_root_id;
  RegistrationTag tag{};
  friend bool operator==(const UserSyncRootId&, const UserSyncRootId&) = default;
};

struct UserSyncRootPath {
  std::string folder_path;
  RegistrationTag tag{};
  friend bool operator==(const UserSyncRootPath&, const UserSyncRootPath&) = default;
};

// Machine hive first, then paths byte by byte.
void sort_snapshot_records(std::vector<RegistryKeySnapshot>& records);

std::string manager_key_path(std::string_view sync_root_id);
std::string namespace_class_key_path(std::string_view class_id);
std::string namespace_entry_key_path(std::string_view class_id);

std::expected<CapturedRegistration, win::HRESULT> capture_verified_registration(std::string_view sync_root_id,
                                                                                std::string_view sid_text,
                                                                                std::string_view folder_path);
// Whatever the three keys hold now, unchecked; absent keys add nothing.
std::expected<std::vector<RegistryKeySnapshot>, win::HRESULT> snapshot_registration(std::string_view sync_root_id,
                                                                                    std::string_view class_id);
std::expected<void, win::HRESULT> verify_retired_root_graph(const RetiredRootIntent& intent, std::string_view sid_text,
                                                            std::string_view folder_path);

// In the registry's enumeration order; a name of this user's prefix that is
// not followed by 32 lower-case hex digits, or a tag listed twice, fails the
// whole listing.
std::expected<std::vector<UserSyncRootId>, win::HRESULT> list_user_sync_root_ids(std::string_view sid_text);
std::expected<std::vector<RegistrationTag>, win::HRESULT> list_user_sync_root_tags(std::string_view sid_text);
std::expected<std::vector<UserSyncRootPath>, win::HRESULT> list_user_sync_root_paths(std::string_view sid_text);

}  // namespace velmora::windows
