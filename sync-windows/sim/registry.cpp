// The simulated registry calls (see registry.h).

#include "sim/registry.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "model/digest.h"
#include "model/json/parse.h"
#include "model/json/writer.h"

#include "sim/state.h"
#include "sim/text.h"

namespace velmora::winsim {

namespace {

using namespace win;

std::u16string text_of(LPCWSTR text) { return text == nullptr ? std::u16string() : std::u16string(text); }

std::vector<std::u16string> split_path(std::u16string_view path) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != u'\\') continue;
    if (i > start) parts.emplace_back(path.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

// The key a handle names, or nothing (an unknown handle, a deleted key).
std::shared_ptr<RegKey> key_of(State& s, HKEY key, REGSAM* access = nullptr) {
  const auto value = reinterpret_cast<std::uintptr_t>(key);
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
    if (access) *access = KEY_READ | KEY_WRITE;
    return key == HKEY_LOCAL_MACHINE ? s.registry.machine : s.registry.user;
  }
  const auto it = s.registry.handles.find(value);
  if (it == s.registry.handles.end()) return nullptr;
  if (access) *access = it->second.access;
  return it->second.key;
}

std::shared_ptr<RegKey> walk(const std::shared_ptr<RegKey>& base, std::u16string_view path) {
  std::shared_ptr<RegKey> at = base;
  for (const auto& part : split_path(path)) {
    const auto it = at->children.find(fold(part));
    if (it == at->children.end()) return nullptr;
    at = it->second;
  }
  return at;
}

HKEY add_key_handle(State& s, std::shared_ptr<RegKey> key, REGSAM access) {
  const std::uintptr_t value = s.registry.next_handle;
  s.registry.next_handle += 4;
  s.registry.handles.emplace(value, RegHandle{std::move(key), access});
  return reinterpret_cast<HKEY>(value);
}

RegValue* find_value(RegKey& key, std::u16string_view name) {
  for (RegValue& v : key.values)
    if (equal_folded(v.name, name)) return &v;
  return nullptr;
}

void mark_deleted(RegKey& key) {
  key.deleted = true;
  for (auto& [name, child] : key.children) mark_deleted(*child);
}

bool can_write(REGSAM access) { return (access & KEY_SET_VALUE) != 0; }

// Copies a name into a caller's buffer of `*size` units (NUL included).
LSTATUS give_name(const std::u16string& name, LPWSTR buffer, LPDWORD size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  if (buffer == nullptr || *size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = u'\0';
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

LSTATUS give_data(const RegValue& value, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (type) *type = value.type;
  if (size == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  const auto needed = static_cast<DWORD>(value.data.size());
  if (data == nullptr) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed > 0) std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

LSTATUS fault_status(const std::optional<FaultResult>& f) { return static_cast<LSTATUS>(f->value); }

}  // namespace

}  // namespace velmora::winsim

namespace velmora::win {

using winsim::State;
using winsim::state;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM desired, PHKEY result) {
  if (auto f = winsim::before_fault("RegOpenKeyExW")) return winsim::fault_status(f);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const auto base = winsim::key_of(s, key);
  if (!base) return ERROR_INVALID_HANDLE;
  if (base->deleted) return ERROR_KEY_DELETED;
  const auto found = winsim::walk(base, winsim::text_of(sub_key));
  if (!found) return ERROR_FILE_NOT_FOUND;
  *result = winsim::add_key_handle(s, found, desired);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD, LPWSTR, DWORD, REGSAM desired, const SECURITY_ATTRIBUTES*,
                        PHKEY result, LPDWORD disposition) {
  if (auto f = winsim::before_fault("RegCreateKeyExW")) return winsim::fault_status(f);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const auto base = winsim::key_of(s, key);
  if (!base) return ERROR_INVALID_HANDLE;
  if (base->deleted) return ERROR_KEY_DELETED;
  std::shared_ptr<winsim::RegKey> at = base;
  bool created = false;
  for (const auto& part : winsim::split_path(winsim::text_of(sub_key))) {
    auto& slot = at->children[winsim::fold(part)];
    if (!slot) {
      slot = std::make_shared<winsim::RegKey>();
      slot->name = part;
      created = true;
    }
    at = slot;
  }
  if (disposition) *disposition = created ? 1 : 2;  // REG_CREATED_NEW_KEY, REG_OPENED_EXISTING_KEY
  *result = winsim::add_key_handle(s, at, desired);
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD, DWORD type, const BYTE* data, DWORD data_size) {
  if (auto f = winsim::before_fault("RegSetValueExW")) return winsim::fault_status(f);
  State& s = state();
  std::lock_guard lock(s.mu);
  REGSAM access = 0;
  const auto at = winsim::key_of(s, key, &access);
  if (!at) return ERROR_INVALID_HANDLE;
  if (at->deleted) return ERROR_KEY_DELETED;
  if (!winsim::can_write(access)) return ERROR_ACCESS_DENIED;
  if (data == nullptr && data_size > 0) return ERROR_INVALID_PARAMETER;
  const std::u16string name = winsim::text_of(value_name);
  std::vector<std::uint8_t> bytes(data, data + data_size);
  if (auto* existing = winsim::find_value(*at, name)) {
    existing->type = type;
    existing->data = std::move(bytes);
  } else {
    at->values.push_back({name, type, std::move(bytes)});
  }
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD data_size) {
  if (auto f = winsim::before_fault("RegQueryValueExW")) return winsim::fault_status(f);
  winsim::RegValue copy;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    const auto at = winsim::key_of(s, key);
    if (!at) return ERROR_INVALID_HANDLE;
    if (at->deleted) return ERROR_KEY_DELETED;
    const auto* value = winsim::find_value(*at, winsim::text_of(value_name));
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    copy = *value;
  }
  const LSTATUS status = winsim::give_data(copy, type, data, data_size);
  return static_cast<LSTATUS>(winsim::after_fault("RegQueryValueExW", status));
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD, LPWSTR, LPDWORD, FILETIME*) {
  if (auto f = winsim::before_fault("RegEnumKeyExW")) return winsim::fault_status(f);
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto at = winsim::key_of(s, key);
  if (!at) return ERROR_INVALID_HANDLE;
  if (at->deleted) return ERROR_KEY_DELETED;
  if (index >= at->children.size()) return ERROR_NO_MORE_ITEMS;
  auto it = at->children.begin();
  std::advance(it, index);
  return winsim::give_name(it->second->name, name, name_size);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR value_name, LPDWORD value_name_size, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD data_size) {
  if (auto f = winsim::before_fault("RegEnumValueW")) return winsim::fault_status(f);
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto at = winsim::key_of(s, key);
  if (!at) return ERROR_INVALID_HANDLE;
  if (at->deleted) return ERROR_KEY_DELETED;
  if (index >= at->values.size()) return ERROR_NO_MORE_ITEMS;
  const winsim::RegValue& value = at->values[index];
  if (const LSTATUS named = winsim::give_name(value.name, value_name, value_name_size); named != ERROR_SUCCESS)
    return named;
  if (type == nullptr && data == nullptr && data_size == nullptr) return ERROR_SUCCESS;
  return winsim::give_data(value, type, data, data_size);
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM, DWORD) {
  if (auto f = winsim::before_fault("RegDeleteKeyExW")) return winsim::fault_status(f);
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto base = winsim::key_of(s, key);
  if (!base) return ERROR_INVALID_HANDLE;
  auto parts = winsim::split_path(winsim::text_of(sub_key));
  if (parts.empty()) return ERROR_ACCESS_DENIED;
  const std::u16string leaf = parts.back();
  parts.pop_back();
  std::shared_ptr<winsim::RegKey> parent = base;
  for (const auto& part : parts) {
    const auto it = parent->children.find(winsim::fold(part));
    if (it == parent->children.end()) return ERROR_FILE_NOT_FOUND;
    parent = it->second;
  }
  const auto it = parent->children.find(winsim::fold(leaf));
  if (it == parent->children.end()) return ERROR_FILE_NOT_FOUND;
  // Only a key without subkeys is deleted this way.
  if (!it->second->children.empty()) return ERROR_ACCESS_DENIED;
  winsim::mark_deleted(*it->second);
  parent->children.erase(it);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR sub_key) {
  if (auto f = winsim::before_fault("RegDeleteTreeW")) return winsim::fault_status(f);
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto base = winsim::key_of(s, key);
  if (!base) return ERROR_INVALID_HANDLE;
  auto parts = winsim::split_path(winsim::text_of(sub_key));
  if (parts.empty()) {
    for (auto& [name, child] : base->children) winsim::mark_deleted(*child);
    base->children.clear();
    base->values.clear();
    return ERROR_SUCCESS;
  }
  const std::u16string leaf = parts.back();
  parts.pop_back();
  std::shared_ptr<winsim::RegKey> parent = base;
  for (const auto& part : parts) {
    const auto it = parent->children.find(winsim::fold(part));
    if (it == parent->children.end()) return ERROR_FILE_NOT_FOUND;
    parent = it->second;
  }
  const auto it = parent->children.find(winsim::fold(leaf));
  if (it == parent->children.end()) return ERROR_FILE_NOT_FOUND;
  winsim::mark_deleted(*it->second);
  parent->children.erase(it);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  return s.registry.handles.erase(reinterpret_cast<std::uintptr_t>(key)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace velmora::win

namespace velmora::winsim {

namespace {

std::shared_ptr<RegKey> create_path(std::shared_ptr<RegKey> at, std::u16string_view path) {
  for (const auto& part : split_path(path)) {
    auto& slot = at->children[fold(part)];
    if (!slot) {
      slot = std::make_shared<RegKey>();
      slot->name = part;
    }
    at = slot;
  }
  return at;
}

}  // namespace

void registry_create_locked(State& s, bool machine, std::u16string_view path) {
  create_path(machine ? s.registry.machine : s.registry.user, path);
}

void registry_put_locked(State& s, bool machine, std::u16string_view path, std::u16string_view name, win::DWORD type,
                         std::vector<std::uint8_t> data) {
  const auto key = create_path(machine ? s.registry.machine : s.registry.user, path);
  if (auto* existing = find_value(*key, name)) {
    existing->type = type;
    existing->data = std::move(data);
  } else {
    key->values.push_back({std::u16string(name), type, std::move(data)});
  }
}

std::optional<RegValue> registry_get_locked(State& s, bool machine, std::u16string_view path, std::u16string_view name) {
  const auto key = walk(machine ? s.registry.machine : s.registry.user, path);
  if (!key) return std::nullopt;
  const auto* value = find_value(*key, name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

void registry_delete_tree_locked(State& s, bool machine, std::u16string_view path) {
  auto parts = split_path(path);
  if (parts.empty()) return;
  const std::u16string leaf = parts.back();
  parts.pop_back();
  std::shared_ptr<RegKey> parent = machine ? s.registry.machine : s.registry.user;
  for (const auto& part : parts) {
    const auto it = parent->children.find(fold(part));
    if (it == parent->children.end()) return;
    parent = it->second;
  }
  const auto it = parent->children.find(fold(leaf));
  if (it == parent->children.end()) return;
  mark_deleted(*it->second);
  parent->children.erase(it);
}

namespace {

namespace json = core::json;

json::Value key_json(const RegKey& key) {
  std::vector<json::Value> values;
  for (const RegValue& v : key.values) {
    values.push_back(json::Value::object({{"name", {}, json::Value::string(to_utf8(v.name).value_or(""))},
                                          {"type", {}, json::Value::unsigned_integer(v.type)},
                                          {"data", {}, json::Value::string(core::hex_lower(v.data))}}));
  }
  std::vector<json::Value> children;
  for (const auto& [folded, child] : key.children) children.push_back(key_json(*child));
  return json::Value::object({{"name", {}, json::Value::string(to_utf8(key.name).value_or(""))},
                              {"values", {}, json::Value::array(std::move(values))},
                              {"children", {}, json::Value::array(std::move(children))}});
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

std::shared_ptr<RegKey> key_of_json(const json::Value& value) {
  const auto* name = value.find("name");
  const auto* values = value.find("values");
  const auto* children = value.find("children");
  if (!value.is_object() || !name || !name->is_string() || !values || !values->is_array() || !children ||
      !children->is_array())
    return nullptr;
  auto key = std::make_shared<RegKey>();
  key->name = to_utf16(name->text());
  for (const json::Value& v : values->items()) {
    const auto* value_name = v.find("name");
    const auto* type = v.find("type");
    const auto* data = v.find("data");
    if (!value_name || !value_name->is_string() || !type || type->kind() != json::Kind::unsigned_integer || !data ||
        !data->is_string())
      return nullptr;
    auto bytes = unhex(data->text());
    if (!bytes) return nullptr;
    key->values.push_back({to_utf16(value_name->text()), static_cast<win::DWORD>(type->as_unsigned()), std::move(*bytes)});
  }
  for (const json::Value& c : children->items()) {
    auto child = key_of_json(c);
    if (!child) return nullptr;
    key->children[fold(child->name)] = child;
  }
  return key;
}

}  // namespace

void save_registry(State& s) {
  const auto dir = s.root / "machine";
  if (s.root.empty() || !std::filesystem::is_directory(dir)) return;
  const json::Value doc = json::Value::object(
      {{"machine", {}, key_json(*s.registry.machine)}, {"user", {}, key_json(*s.registry.user)}});
  std::ofstream out(dir / "registry.json", std::ios::trunc);
  out << json::to_text(doc);
}

bool load_registry(State& s) {
  std::ifstream in(s.root / "machine" / "registry.json");
  if (!in) return true;  // a machine that never wrote its registry has an empty one
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = json::parse(text.str());
  if (!doc || !doc->is_object()) return false;
  const auto* machine_hive = doc->find("machine");
  const auto* user_hive = doc->find("user");
  if (!machine_hive || !user_hive) return false;
  auto machine_key = key_of_json(*machine_hive);
  auto user_key = key_of_json(*user_hive);
  if (!machine_key || !user_key) return false;
  s.registry.machine = std::move(machine_key);
  s.registry.user = std::move(user_key);
  return true;
}

std::size_t Machine::open_registry_keys() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.registry.handles.size();
}

}  // namespace velmora::winsim
