#pragma once

// Registry keys handled as whole trees: read with every value and subkey
// (within fixed bounds, since other software may have filled them),
// compared, written, flattened into snapshot records and rebuilt from them,
// and deleted only while they still hold exactly what is expected. Also the
// value helpers the namespace registration uses.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "raw/api/registry.h"

namespace velmora::windows {

struct RegistryValue {
  std::uint32_t kind = 0;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

struct RegistryTree {
  std::map<std::string, RegistryValue> values;   // "" is the default value
  std::map<std::string, RegistryTree> children;  // exact names
  friend bool operator==(const RegistryTree&, const RegistryTree&) = default;
};

enum class RegistryHive : std::uint8_t { machine = 0, user = 1 };

struct RegistryKeySnapshot {
  RegistryHive hive = RegistryHive::machine;
  std::string path;
  std::map<std::string, RegistryValue> values;
  std::set<std::string> children;
  friend bool operator==(const RegistryKeySnapshot&, const RegistryKeySnapshot&) = default;
};

// An open key, closed when it goes.
class OpenRegistryKey {
 public:
  explicit OpenRegistryKey(win::HKEY key) : key_(key) {}
  OpenRegistryKey(OpenRegistryKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  OpenRegistryKey& operator=(OpenRegistryKey&&) = delete;
  OpenRegistryKey(const OpenRegistryKey&) = delete;
  ~OpenRegistryKey() {
    if (key_ != nullptr) win::RegCloseKey(key_);
  }
  win::HKEY get() const { return key_; }

 private:
  win::HKEY key_;
};

// A read that may find nothing: absent (nullopt), present, or failed.
template <class T>
using RegistryRead = std::expected<std::optional<T>, win::HRESULT>;

win::HKEY hive_key(RegistryHive hive);
std::string join_key_path(std::string_view base, std::string_view name);

RegistryRead<OpenRegistryKey> open_key_for_read(RegistryHive hive, std::string_view path);
RegistryRead<RegistryValue> query_registry_value(win::HKEY key, std::string_view name);
std::expected<std::vector<std::string>, win::HRESULT> enumerate_key_names(win::HKEY key, bool values, std::size_t max);
std::expected<void, win::HRESULT> set_registry_value(win::HKEY key, std::string_view name, const RegistryValue& value);
RegistryRead<RegistryTree> read_registry_tree(RegistryHive hive, std::string_view path, int depth = 0);
void flatten_registry_tree(RegistryHive hive, std::string_view path, const RegistryTree& tree,
                           std::vector<RegistryKeySnapshot>& records);
RegistryRead<RegistryTree> rebuild_registry_tree(const std::vector<RegistryKeySnapshot>& records, RegistryHive hive,
                                                 std::string_view path);
bool snapshot_records_equal(const std::vector<RegistryKeySnapshot>& a, const std::vector<RegistryKeySnapshot>& b);
std::expected<void, win::HRESULT> delete_key_if_unchanged(RegistryHive hive, std::string_view path,
                                                          const RegistryTree& expected);
void notify_shell_namespace_changed();
std::size_t count_path_separators(std::string_view text);

// ---- comparison, writing and values ----

bool tree_holds_only_expected(const RegistryTree& actual, const RegistryTree& expected, bool icon_leeway = false);
std::expected<void, win::HRESULT> write_registry_tree(std::string_view path, const RegistryTree& tree);
std::expected<std::string, win::HRESULT> decode_registry_text(const RegistryValue& value);
RegistryValue dword_registry_value(std::uint32_t number);
// A REG_SZ or REG_EXPAND_SZ value: UTF-16LE with one NUL.
RegistryValue text_registry_value(std::uint32_t kind, std::string_view text);
bool is_braced_guid_text(std::string_view text);
bool default_value_differs(std::string_view text, const std::map<std::string, RegistryValue>& values);
const std::pair<const std::string, RegistryValue>* find_value_ignoring_case(
    const std::map<std::string, RegistryValue>& values, std::string_view name);

}  // namespace velmora::windows
