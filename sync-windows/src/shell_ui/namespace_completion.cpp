#include "raw/api/registry.h"
#include "shell_registration/sync_root_id.h"
#include "shell_ui/manager_lookup.h"
#include "shell_ui/namespace_layout.h"
#include "shell_ui/namespace_registration.h"
#include "shell_ui/registration_checks.h"
#include "broken_invariant.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {


// Runs the shell notification when it goes, whatever the outcome.
struct NotifyOnExit {
  bool armed = false;
  ~NotifyOnExit() {
    if (armed) notify_shell_namespace_changed();
  }
};

}  // namespace

std::expected<void, win::HRESULT> complete_namespace_registration(std::string_view sync_root_id,
                                                                  std::string_view sid_text,
                                                                  std::string_view folder_path,
                                                                  std::string_view icon_resource) {
  // 1 to 5: the class id the platform assigned, this user's and this folder's.
  const auto first = list_manager_namespace_classes(RegistryHive::machine, manager_base_path);
  if (!first) return std::unexpected(first.error());
  const auto own = std::find_if(first->begin(), first->end(),
                                [&](const ManagerNamespaceClass& p) { return p.sync_root_id == sync_root_id; });
  if (own == first->end() || equal_ignoring_ascii_case(own->class_id, fixed_namespace_clsid)) return invalid_data();
  if (!is_valid_sync_root_id(sync_root_id, sid_text)) return invalid_data();
  const auto resolved = resolve_namespace_class(RegistryHive::machine, manager_base_path, sync_root_id, sid_text, folder_path);
  if (!resolved) return std::unexpected(resolved.error());
  // 6 to 10: what is there holds nothing foreign and does not move.
  const std::string entry_path = join_key_path(namespace_entry_base_path, resolved->class_id);
  const std::string class_path = join_key_path(namespace_class_base_path, resolved->class_id);
  const auto [expected_entry, expected_class] =
      build_expected_namespace_trees(sync_root_id, strip_verbatim_prefix(resolved->folder_path), icon_resource);
  const auto entry = read_registry_tree(RegistryHive::user, entry_path);
  if (!entry) return std::unexpected(entry.error());
  const auto cls = read_registry_tree(RegistryHive::user, class_path);
  if (!cls) return std::unexpected(cls.error());
  if ((*entry && !tree_holds_only_expected(**entry, expected_entry)) ||
      (*cls && !tree_holds_only_expected(**cls, expected_class)))
    return invalid_data();
  const auto entry_again = read_registry_tree(RegistryHive::user, entry_path);
  if (!entry_again) return std::unexpected(entry_again.error());
  const auto cls_again = read_registry_tree(RegistryHive::user, class_path);
  if (!cls_again) return std::unexpected(cls_again.error());
  if (*entry_again != *entry || *cls_again != *cls) return invalid_data();
  const auto resolved_again =
      resolve_namespace_class(RegistryHive::machine, manager_base_path, sync_root_id, sid_text, folder_path);
  if (!resolved_again) return std::unexpected(resolved_again.error());
  if (*resolved_again != *resolved) return invalid_data();
  // 11 to 13: write the class key, then the entry pointing at it; read back.
  const bool changed = !(*entry && **entry == expected_entry && *cls && **cls == expected_class);
  if (auto written = write_registry_tree(class_path, expected_class); !written) return written;
  if (auto written = write_registry_tree(entry_path, expected_entry); !written) return written;
  const auto entry_written = read_registry_tree(RegistryHive::user, entry_path);
  if (!entry_written) return std::unexpected(entry_written.error());
  const auto cls_written = read_registry_tree(RegistryHive::user, class_path);
  if (!cls_written) return std::unexpected(cls_written.error());
  if (!*entry_written || **entry_written != expected_entry || !*cls_written || **cls_written != expected_class)
    return invalid_data();
  // 14, 15: unpin this user's earlier entries.
  const auto unpinned = sweep_stale_namespace_entries(RegistryHive::machine, manager_base_path, namespace_entry_base_path,
                                                      namespace_class_base_path, resolved->class_id, sid_text, false);
  if (changed || !unpinned || *unpinned) notify_shell_namespace_changed();
  if (!unpinned) return std::unexpected(unpinned.error());
  // 16 to 18: the machine registrations did not move meanwhile; then remove.
  NotifyOnExit notify{true};
  const auto second = list_manager_namespace_classes(RegistryHive::machine, manager_base_path);
  if (!second) return std::unexpected(second.error());
  if (*second != *first) return invalid_data();
  const auto removed = sweep_stale_namespace_entries(RegistryHive::machine, manager_base_path, namespace_entry_base_path,
                                                     namespace_class_base_path, own->class_id, sid_text, true);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

std::expected<void, win::HRESULT> remove_fixed_clsid_namespace_entry(std::string_view sync_root_id,
                                                                     std::string_view sid_text,
                                                                     std::string_view folder_path) {
  // 1. The fixed class id must not be in use.
  {
    const auto base = open_key_for_read(RegistryHive::machine, manager_base_path);
    if (!base) return std::unexpected(base.error());
    if (*base) {
      const auto listed = list_manager_namespace_classes(RegistryHive::machine, manager_base_path);
      if (!listed) return std::unexpected(listed.error());
      for (const auto& pair : *listed)
        if (equal_ignoring_ascii_case(pair.class_id, fixed_namespace_clsid)) return invalid_data();
    }
  }
  // 2, 3.
  const std::string entry_path = join_key_path(namespace_entry_base_path, fixed_namespace_clsid);
  const std::string class_path = join_key_path(namespace_class_base_path, fixed_namespace_clsid);
  const auto entry = read_registry_tree(RegistryHive::user, entry_path);
  if (!entry) return std::unexpected(entry.error());
  const auto cls = read_registry_tree(RegistryHive::user, class_path);
  if (!cls) return std::unexpected(cls.error());
  if (!*entry && !*cls) return {};
  if (!*entry || !*cls) return invalid_data();
  // 4, 5.
  const auto id_value = (*entry)->values.find("");
  if (id_value == (*entry)->values.end() || id_value->second.kind != win::REG_SZ) return invalid_data();
  const auto id = decode_registry_text(id_value->second);
  if (!id) return std::unexpected(id.error());
  if (!is_valid_sync_root_id(*id, sid_text)) return invalid_data();
  const auto pinned = (*cls)->values.find(std::string(pinned_value));
  if (pinned == (*cls)->values.end() ||
      (pinned->second != dword_registry_value(0) && pinned->second != dword_registry_value(1)))
    return invalid_data();
  const auto icon_key = (*cls)->children.find("DefaultIcon");
  const auto instance = (*cls)->children.find("Instance");
  if (icon_key == (*cls)->children.end() || !icon_key->second.values.contains("") || instance == (*cls)->children.end())
    return invalid_data();
  const auto bag = instance->second.children.find("InitPropertyBag");
  if (bag == instance->second.children.end() || !bag->second.values.contains("TargetFolderPath")) return invalid_data();
  const auto icon = decode_registry_text(icon_key->second.values.at(""));
  if (!icon) return std::unexpected(icon.error());
  const auto target = decode_registry_text(bag->second.values.at("TargetFolderPath"));
  if (!target) return std::unexpected(target.error());
  if (icon->empty() || target->empty()) return invalid_data();
  // 6, 7.
  auto [expected_entry, expected_class] = build_expected_namespace_trees(*id, *target, *icon);
  expected_class.values[std::string(pinned_value)] = pinned->second;
  if (**entry != expected_entry || **cls != expected_class) return invalid_data();
  if (*id != sync_root_id || !same_sync_root_path(*target, folder_path)) return invalid_data();
  // 8, 9: each deletion right after a fresh comparison.
  NotifyOnExit notify{true};
  const auto class_unchanged = [&]() -> std::expected<void, win::HRESULT> {
    const auto now = read_registry_tree(RegistryHive::user, class_path);
    if (!now) return std::unexpected(now.error());
    if (!*now || **now != expected_class) return invalid_data();
    return {};
  };
  if (auto same = class_unchanged(); !same) return same;
  if (auto deleted = delete_key_if_unchanged(RegistryHive::user, entry_path, expected_entry); !deleted) return deleted;
  if (auto same = class_unchanged(); !same) return same;
  const auto wide_path = utf16_from_utf8(class_path);
  const win::LSTATUS status = win::RegDeleteTreeW(win::HKEY_CURRENT_USER, wide_path->c_str());
  if (status != 0) return std::unexpected(hresult_of_code(status));
  const auto gone = open_key_for_read(RegistryHive::user, class_path);
  if (!gone) return std::unexpected(gone.error());
  if (*gone) return invalid_data();
  return {};
}

}  // namespace velmora::windows
