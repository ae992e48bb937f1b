#include "shell_ui/registration_checks.h"

#include "broken_invariant.h"
#include "shell_registration/sync_root_id.h"
#include "shell_ui/manager_lookup.h"
#include "shell_ui/namespace_layout.h"

namespace velmora::windows {

namespace {


// A value that must exist with `kind` and decode as text.
std::expected<std::string, win::HRESULT> text_value(const RegistryTree& tree, const std::string& name, std::uint32_t kind) {
  const auto it = tree.values.find(name);
  if (it == tree.values.end() || it->second.kind != kind) return invalid_data();
  return decode_registry_text(it->second);
}

bool is_pinned_value(const RegistryValue& value) {
  return value == dword_registry_value(0) || value == dword_registry_value(1);
}

}  // namespace

bool is_valid_sync_root_id(std::string_view id, std::string_view sid_text) {
  std::string prefix(display_name);
  prefix.push_back('!');
  prefix.append(sid_text);
  prefix.push_back('!');
  if (!id.starts_with(prefix) || id.size() != prefix.size() + 32) return false;
  for (const char c : id.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<std::string, win::HRESULT> validate_manager_shape(const RegistryTree& manager, std::string_view sync_root_id,
                                                                std::string_view sid_text, std::string_view folder_path) {
  // 1, 2.
  const std::size_t values = manager.values.size();
  const std::size_t children = manager.children.size();
  if (values < 4 || values > 5 || children < 1 || children > 2) return invalid_data();
  const auto roots = manager.children.find("UserSyncRoots");
  if (roots == manager.children.end()) return invalid_data();
  for (const auto& [name, child] : manager.children)
    if (name != "UserSyncRoots" && name != "CustomStates") return invalid_data();
  // 3.
  const auto states = manager.children.find("CustomStates");
  if (states != manager.children.end()) {
    const RegistryTree& custom = states->second;
    if (!custom.values.empty() || custom.children.size() > 2) return invalid_data();
    for (const auto& [name, state] : custom.children) {
      const std::string_view text = name == "1" ? "Sync issue" : name == "2" ? "Download issue" : "";
      if (text.empty() || !state.children.empty() || state.values.size() != 1) return invalid_data();
      const auto shown = state.values.find("DisplayName");
      if (shown == state.values.end() || shown->second != text_registry_value(win::REG_SZ, text)) return invalid_data();
    }
  }
  // 4.
  const auto handler = manager.values.find("CustomStateHandler");
  if (values == 5) {
    if (handler == manager.values.end() || handler->second.kind != win::REG_SZ) return invalid_data();
    const auto text = decode_registry_text(handler->second);
    if (!text || !equal_ignoring_ascii_case(*text, format_guid_text(custom_state_handler_clsid(sync_root_id))))
      return invalid_data();
  } else if (handler != manager.values.end()) {
    return invalid_data();
  }
  // 5.
  const auto class_id = text_value(manager, "NamespaceCLSID", win::REG_SZ);
  if (!class_id || !is_braced_guid_text(*class_id)) return invalid_data();
  // 6.
  const auto shown = text_value(manager, "DisplayNameResource", win::REG_EXPAND_SZ);
  if (!shown || *shown != display_name) return invalid_data();
  // 7, 8, 9.
  const auto icon = manager.values.find("IconResource");
  if (icon == manager.values.end() || icon->second.kind != win::REG_EXPAND_SZ) return invalid_data();
  const auto flags = manager.values.find("Flags");
  const bool flags_fit = flags != manager.values.end() &&
                         (flags->second == dword_registry_value(2) ||
                          (flags->second == dword_registry_value(0x22) && states != manager.children.end()));
  const auto icon_text = decode_registry_text(icon->second);
  if (!icon_text) return std::unexpected(icon_text.error());
  if (icon_text->empty() || !flags_fit) return invalid_data();
  // 10.
  const RegistryTree& user_roots = roots->second;
  if (!user_roots.children.empty() || user_roots.values.size() != 1) return invalid_data();
  const auto* folder = find_value_ignoring_case(user_roots.values, sid_text);
  if (folder == nullptr || folder->second.kind != win::REG_SZ) return invalid_data();
  // 11, 12.
  if (!is_valid_sync_root_id(sync_root_id, sid_text)) return invalid_data();
  const auto stored = decode_registry_text(folder->second);
  if (!stored) return std::unexpected(stored.error());
  if (!same_sync_root_path(*stored, folder_path)) return invalid_data();
  return *class_id;
}

std::pair<RegistryTree, RegistryTree> build_expected_namespace_trees(std::string_view sync_root_id,
                                                                     std::string_view target_path,
                                                                     std::string_view icon_resource) {
  RegistryTree entry;
  entry.values[""] = text_registry_value(win::REG_SZ, sync_root_id);
  RegistryTree cls;
  cls.values[""] = text_registry_value(win::REG_SZ, display_name);
  cls.values[std::string(pinned_value)] = dword_registry_value(1);
  cls.values["SortOrderIndex"] = dword_registry_value(0x42);
  cls.children["DefaultIcon"].values[""] = text_registry_value(win::REG_EXPAND_SZ, icon_resource);
  cls.children["InProcServer32"].values[""] =
      text_registry_value(win::REG_EXPAND_SZ, "%SystemRoot%\\system32\\shell32.dll");
  RegistryTree& instance = cls.children["Instance"];
  instance.values["CLSID"] = text_registry_value(win::REG_SZ, "{0E5AAE11-A475-4c5b-AB00-C66DE400274E}");
  RegistryTree& bag = instance.children["InitPropertyBag"];
  bag.values["Attributes"] = dword_registry_value(0x11);
  bag.values["TargetFolderPath"] = text_registry_value(win::REG_EXPAND_SZ, target_path);
  RegistryTree& folder = cls.children["ShellFolder"];
  folder.values["Attributes"] = dword_registry_value(0xF080004D);
  folder.values["FolderValueFlags"] = dword_registry_value(0x228);
  return {std::move(entry), std::move(cls)};
}

std::expected<void, win::HRESULT> verify_namespace_trees(const RegistryTree& class_key,
                                                         const std::optional<RegistryTree>& entry,
                                                         std::string_view sync_root_id, std::string_view sid_text,
                                                         std::string_view folder_path, const RegistryTree& manager) {
  const auto icon_value = manager.values.find("IconResource");
  ensure(icon_value != manager.values.end(), "manager shape validated");
  const auto icon = decode_registry_text(icon_value->second);
  if (!icon) return std::unexpected(icon.error());
  const auto roots = manager.children.find("UserSyncRoots");
  if (roots == manager.children.end()) return invalid_data();
  const auto* stored_value = find_value_ignoring_case(roots->second.values, sid_text);
  if (stored_value == nullptr) return invalid_data();
  const auto stored = decode_registry_text(stored_value->second);
  if (!stored) return std::unexpected(stored.error());
  auto [expected_entry, expected_class] = build_expected_namespace_trees(sync_root_id, strip_verbatim_prefix(*stored), *icon);
  const auto pinned = class_key.values.find(std::string(pinned_value));
  if (pinned == class_key.values.end() || !is_pinned_value(pinned->second)) return invalid_data();
  expected_class.values[std::string(pinned_value)] = pinned->second;
  if (class_key != expected_class) return invalid_data();
  if (entry) {
    if (*entry != expected_entry) return invalid_data();
    const auto id = decode_registry_text(entry->values.at(""));
    if (!id || *id != sync_root_id) return invalid_data();
  }
  if (!same_sync_root_path(*stored, folder_path)) return invalid_data();
  return {};
}

std::expected<void, win::HRESULT> check_namespace_clsid_exclusive(std::string_view class_id,
                                                                  std::string_view sync_root_id, bool allow_missing) {
  std::vector<ManagerNamespaceClass> registrations;
  {
    const auto base = open_key_for_read(RegistryHive::machine, manager_base_path);
    if (!base) return std::unexpected(base.error());
    if (!*base && !allow_missing) return invalid_data();
    if (*base) {
      auto listed = list_manager_namespace_classes(RegistryHive::machine, manager_base_path);
      if (!listed) return std::unexpected(listed.error());
      registrations = std::move(*listed);
    }
  }
  std::vector<const ManagerNamespaceClass*> naming;
  for (const auto& r : registrations)
    if (equal_ignoring_ascii_case(r.class_id, class_id)) naming.push_back(&r);
  if (naming.empty() && !allow_missing) return invalid_data();
  if (naming.size() > 1 || (naming.size() == 1 && naming[0]->sync_root_id != sync_root_id)) return invalid_data();
  const auto entries = open_key_for_read(RegistryHive::user, namespace_entry_base_path);
  if (!entries) return std::unexpected(entries.error());
  if (!*entries) return {};
  const auto names = enumerate_key_names((*entries)->get(), false, 1024);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (equal_ignoring_ascii_case(name, class_id)) continue;
    const auto key = open_key_for_read(RegistryHive::user, join_key_path(namespace_entry_base_path, name));
    if (!key) return std::unexpected(key.error());
    if (!*key) return invalid_data();
    const auto value = query_registry_value((*key)->get(), "");
    if (!value) return std::unexpected(value.error());
    if (!*value || (*value)->kind != win::REG_SZ) continue;
    const auto text = decode_registry_text(**value);
    if (!text) return std::unexpected(text.error());
    if (equal_ignoring_ascii_case(*text, sync_root_id)) return invalid_data();
  }
  return {};
}

std::expected<void, win::HRESULT> check_namespace_clsid_exclusive_for(
    const std::pair<std::string_view, std::string_view>& root_and_class) {
  return check_namespace_clsid_exclusive(root_and_class.second, root_and_class.first, true);
}

}  // namespace velmora::windows
