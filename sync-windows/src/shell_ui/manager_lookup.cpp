#include "shell_ui/manager_lookup.h"

#include <optional>

#include "shell_registration/sync_root_id.h"

namespace velmora::windows {

namespace {

constexpr std::size_t max_registrations = 1024;


// A key that must exist: absent is invalid data.
std::expected<OpenRegistryKey, win::HRESULT> open_existing(RegistryHive hive, std::string_view path) {
  auto opened = open_key_for_read(hive, path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return invalid_data();
  return std::move(**opened);
}

// The subkey's namespace class id text; nothing when it has none.
std::expected<std::optional<std::string>, win::HRESULT> namespace_class_of(const OpenRegistryKey& key) {
  const auto value = query_registry_value(key.get(), "NamespaceCLSID");
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>{};
  if ((*value)->kind != win::REG_SZ) return invalid_data();
  auto text = decode_registry_text(**value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>{std::move(*text)};
}

}  // namespace

std::expected<std::vector<ManagerNamespaceClass>, win::HRESULT> list_manager_namespace_classes(
    RegistryHive hive, std::string_view base_path) {
  const auto base = open_existing(hive, base_path);
  if (!base) return std::unexpected(base.error());
  const auto names = enumerate_key_names(base->get(), false, max_registrations);
  if (!names) return std::unexpected(names.error());
  std::vector<ManagerNamespaceClass> list;
  for (const std::string& name : *names) {
    const auto key = open_existing(hive, join_key_path(base_path, name));
    if (!key) return std::unexpected(key.error());
    auto class_id = namespace_class_of(*key);
    if (!class_id) return std::unexpected(class_id.error());
    if (*class_id) list.push_back({name, std::move(**class_id)});
  }
  return list;
}

std::expected<ResolvedNamespaceClass, win::HRESULT> resolve_namespace_class(RegistryHive hive,
                                                                            std::string_view base_path,
                                                                            std::string_view sync_root_id,
                                                                            std::string_view sid_text,
                                                                            std::string_view folder_path) {
  const auto base = open_existing(hive, base_path);
  if (!base) return std::unexpected(base.error());
  const auto names = enumerate_key_names(base->get(), false, max_registrations);
  if (!names) return std::unexpected(names.error());
  std::optional<ResolvedNamespaceClass> match;
  std::vector<std::string> class_ids;
  for (const std::string& name : *names) {
    const std::string path = join_key_path(base_path, name);
    const auto key = open_existing(hive, path);
    if (!key) return std::unexpected(key.error());
    auto class_id = namespace_class_of(*key);
    if (!class_id) return std::unexpected(class_id.error());
    if (!*class_id) continue;
    if (name == sync_root_id) {
      if (!is_braced_guid_text(**class_id)) return invalid_data();
      const auto roots = open_existing(hive, join_key_path(path, "UserSyncRoots"));
      if (!roots) return std::unexpected(roots.error());
      const auto stored = query_registry_value(roots->get(), sid_text);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored) return invalid_data();
      auto text = decode_registry_text(**stored);
      if (!text) return std::unexpected(text.error());
      if (!same_sync_root_path(*text, folder_path)) return invalid_data();
      match = ResolvedNamespaceClass{**class_id, std::move(*text)};
    }
    class_ids.push_back(std::move(**class_id));
  }
  if (!match) return invalid_data();
  const auto same = std::count_if(class_ids.begin(), class_ids.end(), [&](const std::string& id) {
    return equal_ignoring_ascii_case(id, match->class_id);
  });
  if (same != 1) return invalid_data();
  return std::move(*match);
}

}  // namespace velmora::windows
