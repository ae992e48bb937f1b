#include "shell_ui/registry_tree.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "broken_invariant.h"
#include "shell_registration/sync_root_id.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr std::size_t max_value_bytes = 32768;
constexpr std::size_t name_units = 512;
constexpr std::size_t max_entries = 8;
constexpr int max_depth = 3;

std::unexpected<win::HRESULT> failed(win::LSTATUS status) { return std::unexpected(hresult_of_code(status)); }

bool is_absent(win::LSTATUS status) {
  return status == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND) ||
         status == static_cast<win::LSTATUS>(win::ERROR_PATH_NOT_FOUND);
}

std::u16string wide(std::string_view text) {
  auto converted = utf16_from_utf8(text);
  // Names and paths come from our own layout or from names the registry
  // gave us as valid UTF-16.
  ensure(converted.has_value(), "registry names are valid text");
  return std::move(*converted);
}

}  // namespace

win::HKEY hive_key(RegistryHive hive) {
  return hive == RegistryHive::machine ? win::HKEY_LOCAL_MACHINE : win::HKEY_CURRENT_USER;
}

std::string join_key_path(std::string_view base, std::string_view name) {
  std::string path(base);
  path.push_back('\\');
  path.append(name);
  return path;
}

RegistryRead<OpenRegistryKey> open_key_for_read(RegistryHive hive, std::string_view path) {
  win::HKEY key = nullptr;
  const win::LSTATUS status =
      win::RegOpenKeyExW(hive_key(hive), wide(path).c_str(), 0, win::KEY_READ | win::KEY_WOW64_64KEY, &key);
  if (is_absent(status)) return std::optional<OpenRegistryKey>{};
  if (status != 0) return failed(status);
  return std::optional<OpenRegistryKey>{OpenRegistryKey(key)};
}

RegistryRead<RegistryValue> query_registry_value(win::HKEY key, std::string_view name) {
  std::vector<std::uint8_t> buffer(max_value_bytes);
  win::DWORD type = 0;
  win::DWORD size = static_cast<win::DWORD>(buffer.size());
  const win::LSTATUS status = win::RegQueryValueExW(key, wide(name).c_str(), nullptr, &type, buffer.data(), &size);
  if (status == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND)) return std::optional<RegistryValue>{};
  if (status != 0) return failed(status);
  if (size > max_value_bytes) return invalid_data();
  buffer.resize(size);
  return std::optional<RegistryValue>{RegistryValue{type, std::move(buffer)}};
}

std::expected<std::vector<std::string>, win::HRESULT> enumerate_key_names(win::HKEY key, bool values, std::size_t max) {
  std::vector<std::string> names;
  for (win::DWORD index = 0;; ++index) {
    char16_t buffer[name_units] = {};
    win::DWORD size = name_units;
    const win::LSTATUS status =
        values ? win::RegEnumValueW(key, index, buffer, &size, nullptr, nullptr, nullptr, nullptr)
               : win::RegEnumKeyExW(key, index, buffer, &size, nullptr, nullptr, nullptr, nullptr);
    if (status == static_cast<win::LSTATUS>(win::ERROR_NO_MORE_ITEMS)) return names;
    if (status != 0) return failed(status);
    if (index >= max || size > name_units - 1) return invalid_data();
    const auto name = utf8_from_utf16(std::u16string_view(buffer, size));
    if (!name) return invalid_data();
    names.push_back(std::move(*name));
  }
}

std::expected<void, win::HRESULT> set_registry_value(win::HKEY key, std::string_view name, const RegistryValue& value) {
  ensure(value.bytes.size() <= 0xFFFFFFFFu, "registry value data fits 32 bits");
  const win::LSTATUS status = win::RegSetValueExW(key, wide(name).c_str(), 0, value.kind, value.bytes.data(),
                                                  static_cast<win::DWORD>(value.bytes.size()));
  if (status != 0) return failed(status);
  return {};
}

RegistryRead<RegistryTree> read_registry_tree(RegistryHive hive, std::string_view path, int depth) {
  if (depth > max_depth) return invalid_data();
  auto opened = open_key_for_read(hive, path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::optional<RegistryTree>{};
  const win::HKEY key = (*opened)->get();
  RegistryTree tree;
  const auto value_names = enumerate_key_names(key, true, max_entries);
  if (!value_names) return std::unexpected(value_names.error());
  for (const std::string& name : *value_names) {
    auto value = query_registry_value(key, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) return invalid_data();
    tree.values.emplace(name, std::move(**value));
  }
  const auto child_names = enumerate_key_names(key, false, max_entries);
  if (!child_names) return std::unexpected(child_names.error());
  for (const std::string& name : *child_names) {
    auto child = read_registry_tree(hive, join_key_path(path, name), depth + 1);
    if (!child) return std::unexpected(child.error());
    if (!*child) return invalid_data();
    tree.children.emplace(name, std::move(**child));
  }
  return std::optional<RegistryTree>{std::move(tree)};
}

void flatten_registry_tree(RegistryHive hive, std::string_view path, const RegistryTree& tree,
                           std::vector<RegistryKeySnapshot>& records) {
  RegistryKeySnapshot record{hive, std::string(path), tree.values, {}};
  for (const auto& [name, child] : tree.children) record.children.insert(name);
  records.push_back(std::move(record));
  for (const auto& [name, child] : tree.children) flatten_registry_tree(hive, join_key_path(path, name), child, records);
}

RegistryRead<RegistryTree> rebuild_registry_tree(const std::vector<RegistryKeySnapshot>& records, RegistryHive hive,
                                                 std::string_view path) {
  const auto found = std::find_if(records.begin(), records.end(), [&](const RegistryKeySnapshot& r) {
    return r.hive == hive && equal_ignoring_ascii_case(r.path, path);
  });
  if (found == records.end()) return std::optional<RegistryTree>{};
  RegistryTree tree;
  tree.values = found->values;
  for (const std::string& name : found->children) {
    auto child = rebuild_registry_tree(records, hive, join_key_path(path, name));
    if (!child) return std::unexpected(child.error());
    if (!*child) return invalid_data();
    tree.children.emplace(name, std::move(**child));
  }
  return std::optional<RegistryTree>{std::move(tree)};
}

bool snapshot_records_equal(const std::vector<RegistryKeySnapshot>& a, const std::vector<RegistryKeySnapshot>& b) {
  return a == b;
}

std::expected<void, win::HRESULT> delete_key_if_unchanged(RegistryHive hive, std::string_view path,
                                                          const RegistryTree& expected) {
  const auto current = read_registry_tree(hive, path);
  if (!current) return std::unexpected(current.error());
  if (!*current || **current != expected) return invalid_data();
  const win::LSTATUS status = win::RegDeleteKeyExW(hive_key(hive), wide(path).c_str(), win::KEY_WOW64_64KEY, 0);
  if (status != 0) return failed(status);
  const auto again = open_key_for_read(hive, path);
  if (!again) return std::unexpected(again.error());
  if (*again) return invalid_data();
  return {};
}

void notify_shell_namespace_changed() {
  win::SHChangeNotify(win::SHCNE_ASSOCCHANGED, win::SHCNF_FLUSHNOWAIT, nullptr, nullptr);
  const std::uint16_t empty_item_list = 0;
  win::SHChangeNotify(win::SHCNE_UPDATEDIR, win::SHCNF_FLUSHNOWAIT, &empty_item_list, nullptr);
}

std::size_t count_path_separators(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\\')); }

// ---- comparison, writing and values ----

bool tree_holds_only_expected(const RegistryTree& actual, const RegistryTree& expected, bool icon_leeway) {
  for (const auto& [name, value] : actual.values) {
    const auto it = expected.values.find(name);
    if (it == expected.values.end()) return false;
    if (it->second == value) continue;
    if (name == "System.IsPinnedToNamespaceTree" && value == dword_registry_value(0)) continue;
    if (icon_leeway && name.empty() && value.kind == win::REG_EXPAND_SZ) {
      const auto text = decode_registry_text(value);
      if (text && !text->empty()) continue;
    }
    return false;
  }
  for (const auto& [name, child] : actual.children) {
    const auto it = expected.children.find(name);
    if (it == expected.children.end()) return false;
    if (!tree_holds_only_expected(child, it->second, name == "DefaultIcon")) return false;
  }
  return true;
}

std::expected<void, win::HRESULT> write_registry_tree(std::string_view path, const RegistryTree& tree) {
  win::HKEY key = nullptr;
  const win::LSTATUS status =
      win::RegCreateKeyExW(win::HKEY_CURRENT_USER, wide(path).c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                           win::KEY_READ | win::KEY_WRITE | win::KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (status != 0) return failed(status);
  const OpenRegistryKey opened(key);
  for (const auto& [name, value] : tree.values)
    if (auto set = set_registry_value(key, name, value); !set) return set;
  for (const auto& [name, child] : tree.children)
    if (auto written = write_registry_tree(join_key_path(path, name), child); !written) return written;
  return {};
}

std::expected<std::string, win::HRESULT> decode_registry_text(const RegistryValue& value) {
  if (value.kind != win::REG_SZ && value.kind != win::REG_EXPAND_SZ) return invalid_data();
  const std::size_t size = value.bytes.size();
  if (size < 2 || size % 2 != 0) return invalid_data();
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), value.bytes.data(), size);
  if (units.back() != u'\0') return invalid_data();
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) return invalid_data();
  auto text = utf8_from_utf16(units);
  if (!text) return invalid_data();
  return std::move(*text);
}

RegistryValue dword_registry_value(std::uint32_t number) {
  RegistryValue value{win::REG_DWORD, std::vector<std::uint8_t>(4)};
  for (int i = 0; i < 4; ++i) value.bytes[i] = static_cast<std::uint8_t>(number >> (8 * i));
  return value;
}

RegistryValue text_registry_value(std::uint32_t kind, std::string_view text) {
  std::u16string units = wide(text);
  units.push_back(u'\0');
  RegistryValue value{kind, std::vector<std::uint8_t>(units.size() * 2)};
  std::memcpy(value.bytes.data(), units.data(), value.bytes.size());
  return value;
}

bool is_braced_guid_text(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen_place ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool default_value_differs(std::string_view text, const std::map<std::string, RegistryValue>& values) {
  const auto it = values.find("");
  if (it == values.end()) return true;
  const auto decoded = decode_registry_text(it->second);
  return !decoded || *decoded != text;
}

const std::pair<const std::string, RegistryValue>* find_value_ignoring_case(
    const std::map<std::string, RegistryValue>& values, std::string_view name) {
  for (const auto& entry : values)
    if (equal_ignoring_ascii_case(entry.first, name)) return &entry;
  return nullptr;
}

}  // namespace velmora::windows
