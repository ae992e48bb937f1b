#include <optional>
#include <vector>

#include "raw/api/registry.h"
#include "shell_registration/sync_root_id.h"
#include "shell_ui/manager_lookup.h"
#include "shell_ui/namespace_layout.h"
#include "shell_ui/namespace_registration.h"
#include "shell_ui/registration_checks.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {


struct Owner {
  std::string key_path;
  RegistryValue value;
};

struct StaleNamespaceEntry {
  std::string entry_path;
  std::string class_path;
  std::optional<Owner> owner;
  RegistryTree entry;
  RegistryTree cls;
};

// Inventory of one name: a candidate, nothing (passed over), or a failure
// that ends the sweep.
std::expected<std::optional<StaleNamespaceEntry>, win::HRESULT> inspect_name(
    const std::string& name, RegistryHive manager_hive, std::string_view manager_base, std::string_view entry_base,
    std::string_view class_base, std::string_view current, std::string_view sid, bool remove,
    const std::vector<ManagerNamespaceClass>& baseline) {
  const auto skip = std::optional<StaleNamespaceEntry>{};
  if (equal_ignoring_ascii_case(name, current) || name.size() != 38) return skip;
  if (!remove && equal_ignoring_ascii_case(name, fixed_namespace_clsid)) return skip;
  if (!is_braced_guid_text(name)) return skip;
  const std::string entry_path = join_key_path(entry_base, name);
  const std::string class_path = join_key_path(class_base, name);
  std::string owner_id;
  {
    const auto key = open_key_for_read(RegistryHive::user, entry_path);
    if (!key) return std::unexpected(key.error());
    if (!*key) return skip;
    const auto value = query_registry_value((*key)->get(), "");
    if (!value) return std::unexpected(value.error());
    if (!*value || (*value)->kind != win::REG_SZ) return skip;
    auto text = decode_registry_text(**value);
    if (!text) return std::unexpected(text.error());
    owner_id = std::move(*text);
  }
  if (!is_valid_sync_root_id(owner_id, sid)) return skip;
  const auto entry = read_registry_tree(RegistryHive::user, entry_path);
  if (!entry) return std::unexpected(entry.error());
  const auto cls = read_registry_tree(RegistryHive::user, class_path);
  if (!cls) return std::unexpected(cls.error());
  if (!*entry || !*cls) return skip;
  const auto pinned = (*cls)->values.find(std::string(pinned_value));
  if (pinned == (*cls)->values.end()) return skip;
  const bool pinned_one = pinned->second == dword_registry_value(1);
  if (!pinned_one && !(remove && pinned->second == dword_registry_value(0))) return skip;
  const auto icon_key = (*cls)->children.find("DefaultIcon");
  const auto instance = (*cls)->children.find("Instance");
  if (icon_key == (*cls)->children.end() || !icon_key->second.values.contains("") || instance == (*cls)->children.end())
    return skip;
  const auto bag = instance->second.children.find("InitPropertyBag");
  if (bag == instance->second.children.end() || !bag->second.values.contains("TargetFolderPath")) return skip;
  const auto target = decode_registry_text(bag->second.values.at("TargetFolderPath"));
  if (!target) return std::unexpected(target.error());
  const auto icon = decode_registry_text(icon_key->second.values.at(""));
  if (!icon) return std::unexpected(icon.error());
  auto [expected_entry, expected_class] = build_expected_namespace_trees(owner_id, *target, *icon);
  if (remove) expected_class.values[std::string(pinned_value)] = pinned->second;
  if (target->empty() || **entry != expected_entry || **cls != expected_class) return skip;
  // Its owner, when the platform still has a registration naming it.
  std::vector<const ManagerNamespaceClass*> naming;
  for (const auto& pair : baseline)
    if (equal_ignoring_ascii_case(pair.class_id, name)) naming.push_back(&pair);
  std::optional<Owner> owner;
  if (naming.size() > 1 || (naming.size() == 1 && naming[0]->sync_root_id != owner_id)) return skip;
  if (naming.size() == 1) {
    const std::string owner_path = join_key_path(join_key_path(manager_base, owner_id), "UserSyncRoots");
    const auto key = open_key_for_read(manager_hive, owner_path);
    if (!key) return std::unexpected(key.error());
    if (!*key) return skip;
    const auto value = query_registry_value((*key)->get(), sid);
    if (!value) return std::unexpected(value.error());
    if (!*value) return skip;
    const auto folder = decode_registry_text(**value);
    if (!folder) return std::unexpected(folder.error());
    if (!same_sync_root_path(*folder, *target)) return skip;
    owner = Owner{owner_path, **value};
  }
  return std::optional<StaleNamespaceEntry>{
      StaleNamespaceEntry{entry_path, class_path, std::move(owner), std::move(**entry), std::move(**cls)}};
}

std::expected<void, win::HRESULT> same_as_baseline(RegistryHive hive, std::string_view base,
                                                   const std::vector<ManagerNamespaceClass>& baseline) {
  const auto now = list_manager_namespace_classes(hive, base);
  if (!now) return std::unexpected(now.error());
  if (*now != baseline) return invalid_data();
  return {};
}

std::expected<void, win::HRESULT> tree_unchanged(RegistryHive hive, std::string_view path, const RegistryTree& tree) {
  const auto now = read_registry_tree(hive, path);
  if (!now) return std::unexpected(now.error());
  if (!*now || **now != tree) return invalid_data();
  return {};
}

std::expected<void, win::HRESULT> act_on(const StaleNamespaceEntry& candidate, RegistryHive manager_hive,
                                         std::string_view manager_base, std::string_view sid, bool remove,
                                         const std::vector<ManagerNamespaceClass>& baseline) {
  if (auto same = same_as_baseline(manager_hive, manager_base, baseline); !same) return same;
  if (auto same = tree_unchanged(RegistryHive::user, candidate.entry_path, candidate.entry); !same) return same;
  if (auto same = tree_unchanged(RegistryHive::user, candidate.class_path, candidate.cls); !same) return same;
  if (candidate.owner) {
    const auto key = open_key_for_read(manager_hive, candidate.owner->key_path);
    if (!key) return std::unexpected(key.error());
    if (!*key) return invalid_data();
    const auto value = query_registry_value((*key)->get(), sid);
    if (!value) return std::unexpected(value.error());
    if (!*value || **value != candidate.owner->value) return invalid_data();
  }
  win::HKEY raw = nullptr;
  const auto class_path = utf16_from_utf8(candidate.class_path);
  const win::LSTATUS status = win::RegOpenKeyExW(win::HKEY_CURRENT_USER, class_path->c_str(), 0,
                                                 win::KEY_READ | win::KEY_SET_VALUE | win::KEY_WOW64_64KEY, &raw);
  if (status == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND) ||
      status == static_cast<win::LSTATUS>(win::ERROR_PATH_NOT_FOUND))
    return invalid_data();
  if (status != 0) return std::unexpected(hresult_of_code(status));
  const OpenRegistryKey cls(raw);
  if (auto set = set_registry_value(cls.get(), pinned_value, dword_registry_value(0)); !set) return set;
  const auto check = query_registry_value(cls.get(), pinned_value);
  if (!check) return std::unexpected(check.error());
  if (!*check || **check != dword_registry_value(0)) return invalid_data();
  if (!remove) return {};
  if (auto deleted = delete_key_if_unchanged(RegistryHive::user, candidate.entry_path, candidate.entry); !deleted)
    return deleted;
  const std::string_view last = std::string_view(candidate.class_path).substr(candidate.class_path.rfind('\\') + 1);
  if (last.size() != 38 || !equal_ignoring_ascii_case(last, fixed_namespace_clsid)) return {};
  RegistryTree unpinned = candidate.cls;
  unpinned.values[std::string(pinned_value)] = dword_registry_value(0);
  if (auto same = same_as_baseline(manager_hive, manager_base, baseline); !same) return same;
  if (auto same = tree_unchanged(RegistryHive::user, candidate.class_path, unpinned); !same) return same;
  const win::LSTATUS deleted = win::RegDeleteTreeW(win::HKEY_CURRENT_USER, class_path->c_str());
  if (deleted != 0) return std::unexpected(hresult_of_code(deleted));
  const auto gone = open_key_for_read(RegistryHive::user, candidate.class_path);
  if (!gone) return std::unexpected(gone.error());
  if (*gone) return invalid_data();
  return {};
}

}  // namespace

std::expected<bool, win::HRESULT> sweep_stale_namespace_entries(RegistryHive manager_hive,
                                                                std::string_view manager_base,
                                                                std::string_view entry_base,
                                                                std::string_view class_base,
                                                                std::string_view current_class_id,
                                                                std::string_view sid_text, bool remove) {
  const auto baseline = list_manager_namespace_classes(manager_hive, manager_base);
  if (!baseline) return std::unexpected(baseline.error());
  const auto base = open_key_for_read(RegistryHive::user, entry_base);
  if (!base) return std::unexpected(base.error());
  if (!*base) return invalid_data();
  const auto names = enumerate_key_names((*base)->get(), false, 1024);
  if (!names) return std::unexpected(names.error());
  std::vector<StaleNamespaceEntry> candidates;
  for (const std::string& name : *names) {
    auto candidate = inspect_name(name, manager_hive, manager_base, entry_base, class_base, current_class_id, sid_text,
                                  remove, *baseline);
    if (!candidate) return std::unexpected(candidate.error());
    if (*candidate) candidates.push_back(std::move(**candidate));
  }
  for (const StaleNamespaceEntry& candidate : candidates)
    if (auto acted = act_on(candidate, manager_hive, manager_base, sid_text, remove, *baseline); !acted)
      return std::unexpected(acted.error());
  return !candidates.empty();
}

}  // namespace velmora::windows
