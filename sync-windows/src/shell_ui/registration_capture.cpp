#include "shell_ui/registration_capture.h"

#include <algorithm>
#include <optional>
#include <set>

#include "shell_ui/namespace_layout.h"
#include "shell_ui/registration_checks.h"

namespace velmora::windows {

namespace {

constexpr std::size_t max_listed_registrations = 1024;


// A tree that must be there: absent is invalid data.
std::expected<RegistryTree, win::HRESULT> required_tree(RegistryHive hive, std::string_view path) {
  auto read = read_registry_tree(hive, path);
  if (!read) return std::unexpected(read.error());
  if (!*read) return invalid_data();
  return std::move(**read);
}

std::expected<RegistryTree, win::HRESULT> required_rebuilt(const std::vector<RegistryKeySnapshot>& records,
                                                           RegistryHive hive, std::string_view path) {
  auto tree = rebuild_registry_tree(records, hive, path);
  if (!tree) return std::unexpected(tree.error());
  if (!*tree) return invalid_data();
  return std::move(**tree);
}

// The flattened, canonically ordered graph of the three trees.
std::vector<RegistryKeySnapshot> graph_of(std::string_view sync_root_id, std::string_view class_id,
                                          const RegistryTree& manager, const RegistryTree& class_key,
                                          const std::optional<RegistryTree>& entry) {
  std::vector<RegistryKeySnapshot> graph;
  flatten_registry_tree(RegistryHive::machine, manager_key_path(sync_root_id), manager, graph);
  flatten_registry_tree(RegistryHive::user, namespace_class_key_path(class_id), class_key, graph);
  if (entry) flatten_registry_tree(RegistryHive::user, namespace_entry_key_path(class_id), *entry, graph);
  sort_snapshot_records(graph);
  return graph;
}

std::optional<RegistrationTag> tag_from_lower_hex(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  RegistrationTag tag{};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    int nibble = 0;
    if (c >= '0' && c <= '9') nibble = c - '0';
    else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
    else return std::nullopt;
    tag[i / 2] = static_cast<std::uint8_t>(tag[i / 2] << 4 | nibble);
  }
  return tag;
}

}  // namespace

void sort_snapshot_records(std::vector<RegistryKeySnapshot>& records) {
  std::stable_sort(records.begin(), records.end(), [](const RegistryKeySnapshot& a, const RegistryKeySnapshot& b) {
    if (a.hive != b.hive) return a.hive == RegistryHive::machine;
    return a.path < b.path;
  });
}

std::string manager_key_path(std::string_view sync_root_id) { return join_key_path(manager_base_path, sync_root_id); }
std::string namespace_class_key_path(std::string_view class_id) {
  return join_key_path(namespace_class_base_path, class_id);
}
std::string namespace_entry_key_path(std::string_view class_id) {
  return join_key_path(namespace_entry_base_path, class_id);
}

std::expected<CapturedRegistration, win::HRESULT> capture_verified_registration(std::string_view sync_root_id,
                                                                                std::string_view sid_text,
                                                                                std::string_view folder_path) {
  auto manager = required_tree(RegistryHive::machine, manager_key_path(sync_root_id));
  if (!manager) return std::unexpected(manager.error());
  auto class_id = validate_manager_shape(*manager, sync_root_id, sid_text, folder_path);
  if (!class_id) return std::unexpected(class_id.error());
  if (auto exclusive = check_namespace_clsid_exclusive(*class_id, sync_root_id, false); !exclusive)
    return std::unexpected(exclusive.error());
  auto class_key = required_tree(RegistryHive::user, namespace_class_key_path(*class_id));
  if (!class_key) return std::unexpected(class_key.error());
  auto entry = read_registry_tree(RegistryHive::user, namespace_entry_key_path(*class_id));
  if (!entry) return std::unexpected(entry.error());
  if (auto verified = verify_namespace_trees(*class_key, *entry, sync_root_id, sid_text, folder_path, *manager);
      !verified)
    return std::unexpected(verified.error());
  CapturedRegistration captured;
  captured.graph = graph_of(sync_root_id, *class_id, *manager, *class_key, *entry);
  captured.class_id = std::move(*class_id);
  return captured;
}

std::expected<std::vector<RegistryKeySnapshot>, win::HRESULT> snapshot_registration(std::string_view sync_root_id,
                                                                                    std::string_view class_id) {
  const std::pair<RegistryHive, std::string> keys[] = {
      {RegistryHive::machine, manager_key_path(sync_root_id)},
      {RegistryHive::user, namespace_class_key_path(class_id)},
      {RegistryHive::user, namespace_entry_key_path(class_id)},
  };
  std::vector<RegistryKeySnapshot> graph;
  for (const auto& [hive, path] : keys) {
    auto tree = read_registry_tree(hive, path);
    if (!tree) return std::unexpected(tree.error());
    if (*tree) flatten_registry_tree(hive, path, **tree, graph);
  }
  sort_snapshot_records(graph);
  return graph;
}

std::expected<void, win::HRESULT> verify_retired_root_graph(const RetiredRootIntent& intent, std::string_view sid_text,
                                                            std::string_view folder_path) {
  if (intent.id != format_sync_root_id(sid_text, intent.tag)) return invalid_data();
  if (!is_braced_guid_text(intent.clsid)) return invalid_data();
  auto manager = required_rebuilt(intent.graph, RegistryHive::machine, manager_key_path(intent.id));
  if (!manager) return std::unexpected(manager.error());
  auto class_key = required_rebuilt(intent.graph, RegistryHive::user, namespace_class_key_path(intent.clsid));
  if (!class_key) return std::unexpected(class_key.error());
  auto entry = rebuild_registry_tree(intent.graph, RegistryHive::user, namespace_entry_key_path(intent.clsid));
  if (!entry) return std::unexpected(entry.error());
  auto class_id = validate_manager_shape(*manager, intent.id, sid_text, folder_path);
  if (!class_id) return std::unexpected(class_id.error());
  // The registry keeps class ids in any letter case: here case is ignored.
  if (!equal_ignoring_ascii_case(*class_id, intent.clsid)) return invalid_data();
  if (auto verified = verify_namespace_trees(*class_key, *entry, intent.id, sid_text, folder_path, *manager);
      !verified)
    return std::unexpected(verified.error());
  // Rebuilding tolerates extra or reordered records; the graph must be
  // exactly what flattening the trees gives.
  if (!snapshot_records_equal(intent.graph, graph_of(intent.id, intent.clsid, *manager, *class_key, *entry)))
    return invalid_data();
  return {};
}

std::expected<std::vector<UserSyncRootId>, win::HRESULT> list_user_sync_root_ids(std::string_view sid_text) {
  auto base = open_key_for_read(RegistryHive::machine, manager_base_path);
  if (!base) return std::unexpected(base.error());
  if (!*base) return std::vector<UserSyncRootId>{};
  auto names = enumerate_key_names((*base)->get(), false, max_listed_registrations);
  if (!names) return std::unexpected(names.error());
  std::string prefix(display_name);
  prefix.append("!").append(sid_text).append("!");
  std::vector<UserSyncRootId> list;
  std::set<RegistrationTag> seen;
  for (std::string& name : *names) {
    // Other users' and other providers' roots are not this listing's.
    if (!name.starts_with(prefix)) continue;
    const auto tag = tag_from_lower_hex(std::string_view(name).substr(prefix.size()));
    if (!tag || !seen.insert(*tag).second) return invalid_data();
    list.push_back({std::move(name), *tag});
  }
  return list;
}

std::expected<std::vector<RegistrationTag>, win::HRESULT> list_user_sync_root_tags(std::string_view sid_text) {
  auto ids = list_user_sync_root_ids(sid_text);
  if (!ids) return std::unexpected(ids.error());
  std::vector<RegistrationTag> tags;
  for (const UserSyncRootId& entry : *ids) tags.push_back(entry.tag);
  return tags;
}

std::expected<std::vector<UserSyncRootPath>, win::HRESULT> list_user_sync_root_paths(std::string_view sid_text) {
  auto ids = list_user_sync_root_ids(sid_text);
  if (!ids) return std::unexpected(ids.error());
  std::vector<UserSyncRootPath> list;
  for (const UserSyncRootId& entry : *ids) {
    auto roots = open_key_for_read(RegistryHive::machine, join_key_path(manager_key_path(entry.sync_root_id),
                                                                        "UserSyncRoots"));
    if (!roots) return std::unexpected(roots.error());
    if (!*roots) return invalid_data();
    auto value = query_registry_value((*roots)->get(), sid_text);
    if (!value) return std::unexpected(value.error());
    if (!*value) return invalid_data();
    auto folder = decode_registry_text(**value);
    if (!folder) return std::unexpected(folder.error());
    list.push_back({std::move(*folder), entry.tag});
  }
  return list;
}

}  // namespace velmora::windows
