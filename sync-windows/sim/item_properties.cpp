// The simulated custom states of items: storage files found by path, their
// handle access, storage-provider item properties and the asynchronous write
// of an item's list (completed on a platform thread; a changed list gives
// the item a new USN, the same list again does not), the shell item with its
// property store ("System.StorageProviderCustomStates" is VT_EMPTY when the
// item has no state), and the stock error icon. Explorer showing the states
// is the simulator's model only.

#include <cstdlib>
#include <cstring>

#include "sim/state.h"
#include "sim/text.h"

namespace velmora::winsim {

using namespace velmora::win;

namespace {

constexpr std::u16string_view kCustomStatesProperty = u"System.StorageProviderCustomStates";
constexpr GUID kCustomStatesKey{0xfceff153, 0xe839, 0x4cf3, {0xa9, 0xe7, 0xea, 0x22, 0x83, 0x20, 0x94, 0xb8}};

std::uintptr_t new_object(State& s) {
  const std::uintptr_t value = s.shell_model.next_object;
  s.shell_model.next_object += 8;
  return value;
}

std::u16string plain_path(std::u16string_view path) {
  if (path.starts_with(u"\\\\?\\UNC\\")) return u"\\\\" + std::u16string(path.substr(8));
  if (path.starts_with(u"\\\\?\\")) return std::u16string(path.substr(4));
  return std::u16string(path);
}

std::shared_ptr<Node> existing_node(State& s, std::u16string_view path) {
  auto where = locate(s, path);
  if (!where || !where->exists || where->device) return nullptr;
  return node_for(s, *where->volume, where->rel());
}

std::u16string state_list_text(const std::vector<CustomStateRecord>& states) {
  std::u16string text;
  for (const auto& state : states) {
    if (!text.empty()) text += u";";
    text += to_utf16(std::to_string(state.id));
  }
  return text;
}

void complete_action(State& s, std::uintptr_t id, const std::u16string& path,
                     std::vector<CustomStateRecord> states) {
  std::optional<FaultResult> fault = before_fault("StorageProviderItemProperties_Complete");
  AsyncActionCompletedHandler handler = nullptr;
  void* context = nullptr;
  AsyncStatus status = AsyncStatus_Completed;
  {
    std::lock_guard lock(s.mu);
    const auto it = s.shell_model.actions.find(id);
    std::shared_ptr<SpAction> action = it == s.shell_model.actions.end() ? nullptr : it->second;
    auto node = existing_node(s, path);
    if (action && action->cancel_requested) {
      action->status = AsyncStatus_Canceled;
      action->result = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
    } else if (fault) {
      if (action) {
        action->status = static_cast<AsyncStatus>(fault->value);
        action->result = static_cast<HRESULT>(fault->last_error);
      }
    } else if (!node) {
      if (action) {
        action->status = AsyncStatus_Error;
        action->result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      }
    } else {
      if (node->custom_states != states) {
        node->custom_states = std::move(states);
        bump_usn(*node);
      }
      if (action) action->status = AsyncStatus_Completed;
    }
    if (!action) return;
    status = action->status;
    if (action->handler != nullptr && !action->handler_called) {
      action->handler_called = true;
      handler = action->handler;
      context = action->context;
    }
  }
  if (handler != nullptr) handler(context, reinterpret_cast<IAsyncAction>(id), status);
}

}  // namespace

void start_platform_thread(State& s, std::function<void()> work) {
  std::erase_if(s.platform_threads, [](State::PlatformThread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), done] {
    work();
    done->store(true);
  });
  s.platform_threads.push_back({std::move(thread), std::move(done)});
}

std::vector<CustomStateRecord> Machine::item_custom_states(std::u16string_view path) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto node = existing_node(s, path);
  return node ? node->custom_states : std::vector<CustomStateRecord>{};
}

void Machine::set_stock_error_icon(std::u16string path, int index) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.shell_model.stock_icon_path = std::move(path);
  s.shell_model.stock_icon_index = index;
}

}  // namespace velmora::winsim

namespace velmora::win {

using winsim::State;
using winsim::state;

HRESULT StorageFile_GetFileFromPathAsync(LPCWSTR path, IAsyncFileOperation* operation) {
  if (auto f = winsim::before_fault("StorageFile_GetFileFromPathAsync")) return static_cast<HRESULT>(f->value);
  if (path == nullptr || operation == nullptr) return E_POINTER;
  State& s = state();
  std::lock_guard lock(s.mu);
  const std::uintptr_t id = winsim::new_object(s);
  s.shell_model.file_lookups.emplace(id, path);
  *operation = reinterpret_cast<IAsyncFileOperation>(id);
  return S_OK;
}

AsyncStatus AsyncFileOperation_Status(IAsyncFileOperation operation) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.shell_model.file_lookups.find(reinterpret_cast<std::uintptr_t>(operation));
  if (it == s.shell_model.file_lookups.end()) return AsyncStatus_Error;
  auto node = winsim::existing_node(s, it->second);
  return (node && !node->directory) ? AsyncStatus_Completed : AsyncStatus_Error;
}

HRESULT AsyncFileOperation_GetResults(IAsyncFileOperation operation, IStorageFile* file) {
  if (auto f = winsim::before_fault("AsyncFileOperation_GetResults")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.shell_model.file_lookups.find(reinterpret_cast<std::uintptr_t>(operation));
  if (it == s.shell_model.file_lookups.end() || file == nullptr) return E_HANDLE;
  auto node = winsim::existing_node(s, it->second);
  if (!node) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (node->directory) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  const std::uintptr_t id = winsim::new_object(s);
  s.shell_model.files.emplace(id, winsim::plain_path(it->second));
  *file = reinterpret_cast<IStorageFile>(id);
  return S_OK;
}

void AsyncFileOperation_Release(IAsyncFileOperation operation) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.shell_model.file_lookups.erase(reinterpret_cast<std::uintptr_t>(operation));
}

void StorageFile_Release(IStorageFile file) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.shell_model.files.erase(reinterpret_cast<std::uintptr_t>(file));
}

HRESULT StorageFile_QueryHandleAccess(IStorageFile file, IStorageItemHandleAccess* access) {
  if (auto f = winsim::before_fault("StorageFile_QueryHandleAccess")) return static_cast<HRESULT>(f->value);
  if (access == nullptr) return E_POINTER;
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.shell_model.files.find(reinterpret_cast<std::uintptr_t>(file));
  if (it == s.shell_model.files.end()) return E_HANDLE;
  const std::uintptr_t id = winsim::new_object(s);
  s.shell_model.files.emplace(id, it->second);
  *access = reinterpret_cast<IStorageItemHandleAccess>(id);
  return S_OK;
}

HRESULT StorageItemHandleAccess_Create(IStorageItemHandleAccess access, DWORD access_mode, DWORD sharing, DWORD options,
                                       void* oplock_breaking_handler, HANDLE* handle) {
  if (auto f = winsim::before_fault("StorageItemHandleAccess_Create")) return static_cast<HRESULT>(f->value);
  if (handle == nullptr) return E_POINTER;
  *handle = nullptr;
  if (options != HAO_NO_OPTIONS || oplock_breaking_handler != nullptr) return E_INVALIDARG;
  std::u16string path;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    const auto it = s.shell_model.files.find(reinterpret_cast<std::uintptr_t>(access));
    if (it == s.shell_model.files.end()) return E_HANDLE;
    path = it->second;
  }
  HANDLE h = CreateFileW(path.c_str(), access_mode, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  *handle = h;
  return S_OK;
}

void StorageItemHandleAccess_Release(IStorageItemHandleAccess access) {
  StorageFile_Release(reinterpret_cast<IStorageFile>(access));
}

HRESULT StorageProviderItemProperty_Activate(IStorageProviderItemProperty* property) {
  if (auto f = winsim::before_fault("StorageProviderItemProperty_Activate")) return static_cast<HRESULT>(f->value);
  if (property == nullptr) return E_POINTER;
  State& s = state();
  std::lock_guard lock(s.mu);
  const std::uintptr_t id = winsim::new_object(s);
  s.shell_model.properties.emplace(id, std::make_shared<winsim::SpItemProperty>());
  *property = reinterpret_cast<IStorageProviderItemProperty>(id);
  return S_OK;
}

namespace {

std::shared_ptr<winsim::SpItemProperty> property_of(State& s, IStorageProviderItemProperty property) {
  const auto it = s.shell_model.properties.find(reinterpret_cast<std::uintptr_t>(property));
  return it == s.shell_model.properties.end() ? nullptr : it->second;
}

template <class Set>
HRESULT set_field(std::string_view call, IStorageProviderItemProperty property, Set set) {
  if (auto f = winsim::before_fault(call)) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  auto p = property_of(s, property);
  if (!p) return E_HANDLE;
  set(*p);
  return S_OK;
}

}  // namespace

HRESULT StorageProviderItemProperty_put_Id(IStorageProviderItemProperty property, std::int32_t id) {
  return set_field("StorageProviderItemProperty_put_Id", property, [&](winsim::SpItemProperty& p) {
    p.record.id = id;
    p.fields_set |= 1;
  });
}

HRESULT StorageProviderItemProperty_put_Value(IStorageProviderItemProperty property, LPCWSTR value) {
  if (value == nullptr) return E_POINTER;
  return set_field("StorageProviderItemProperty_put_Value", property, [&](winsim::SpItemProperty& p) {
    p.record.value = value;
    p.fields_set |= 2;
  });
}

HRESULT StorageProviderItemProperty_put_IconResource(IStorageProviderItemProperty property, LPCWSTR icon) {
  if (icon == nullptr) return E_POINTER;
  return set_field("StorageProviderItemProperty_put_IconResource", property, [&](winsim::SpItemProperty& p) {
    p.record.icon = icon;
    p.fields_set |= 4;
  });
}

namespace {

template <class T, class Get>
HRESULT get_field(IStorageProviderItemProperty property, T* out, Get get) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto p = property_of(s, property);
  if (!p || out == nullptr) return E_HANDLE;
  *out = get(p->record);
  return S_OK;
}

}  // namespace

HRESULT StorageProviderItemProperty_get_Id(IStorageProviderItemProperty property, std::int32_t* id) {
  return get_field(property, id, [](const winsim::CustomStateRecord& r) { return r.id; });
}

HRESULT StorageProviderItemProperty_get_Value(IStorageProviderItemProperty property, std::u16string* value) {
  return get_field(property, value, [](const winsim::CustomStateRecord& r) { return r.value; });
}

HRESULT StorageProviderItemProperty_get_IconResource(IStorageProviderItemProperty property, std::u16string* icon) {
  return get_field(property, icon, [](const winsim::CustomStateRecord& r) { return r.icon; });
}

IStorageProviderItemProperty StorageProviderItemProperty_AddRef(IStorageProviderItemProperty property) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (auto p = property_of(s, property)) ++p->refs;
  return property;
}

void StorageProviderItemProperty_Release(IStorageProviderItemProperty property) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto p = property_of(s, property);
  if (p && --p->refs == 0) s.shell_model.properties.erase(reinterpret_cast<std::uintptr_t>(property));
}

HRESULT StorageProviderItemProperties_SetAsync(IStorageFile file, const IStorageProviderItemProperty* properties,
                                               UINT count, IAsyncAction* action) {
  if (auto f = winsim::before_fault("StorageProviderItemProperties_SetAsync")) return static_cast<HRESULT>(f->value);
  if (action == nullptr || (count > 0 && properties == nullptr)) return E_POINTER;
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.shell_model.files.find(reinterpret_cast<std::uintptr_t>(file));
  if (it == s.shell_model.files.end()) return E_HANDLE;
  std::vector<winsim::CustomStateRecord> states;
  for (UINT i = 0; i < count; ++i) {
    auto p = property_of(s, properties[i]);
    if (!p) return E_HANDLE;
    if (p->fields_set != 7) return E_INVALIDARG;  // the platform needs all three fields
    states.push_back(p->record);
  }
  const std::uintptr_t id = winsim::new_object(s);
  s.shell_model.actions.emplace(id, std::make_shared<winsim::SpAction>());
  winsim::start_platform_thread(s, [&s, id, path = it->second, states = std::move(states)]() mutable {
    winsim::complete_action(s, id, path, std::move(states));
  });
  *action = reinterpret_cast<IAsyncAction>(id);
  return S_OK;
}

HRESULT AsyncAction_put_Completed(IAsyncAction action, AsyncActionCompletedHandler handler, void* context) {
  if (auto f = winsim::before_fault("AsyncAction_put_Completed")) return static_cast<HRESULT>(f->value);
  AsyncStatus ended = AsyncStatus_Started;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    const auto it = s.shell_model.actions.find(reinterpret_cast<std::uintptr_t>(action));
    if (it == s.shell_model.actions.end()) return E_HANDLE;
    winsim::SpAction& a = *it->second;
    if (handler == nullptr) return E_POINTER;
    if (a.handler != nullptr) return E_ILLEGAL_DELEGATE_ASSIGNMENT;
    a.handler = handler;
    a.context = context;
    if (a.status == AsyncStatus_Started) return S_OK;
    // Already ended: the handler runs at once, on this thread.
    a.handler_called = true;
    ended = a.status;
  }
  handler(context, action, ended);
  return S_OK;
}

HRESULT AsyncAction_get_Status(IAsyncAction action, AsyncStatus* status) {
  if (auto f = winsim::before_fault("AsyncAction_get_Status")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.shell_model.actions.find(reinterpret_cast<std::uintptr_t>(action));
  if (it == s.shell_model.actions.end() || status == nullptr) return E_HANDLE;
  *status = it->second->status;
  return S_OK;
}

HRESULT AsyncAction_Cancel(IAsyncAction action) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.shell_model.actions.find(reinterpret_cast<std::uintptr_t>(action));
  if (it == s.shell_model.actions.end()) return E_HANDLE;
  it->second->cancel_requested = true;
  return S_OK;
}

HRESULT AsyncAction_GetResults(IAsyncAction action) {
  if (auto f = winsim::before_fault("AsyncAction_GetResults")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.shell_model.actions.find(reinterpret_cast<std::uintptr_t>(action));
  if (it == s.shell_model.actions.end()) return E_HANDLE;
  const winsim::SpAction& a = *it->second;
  if (a.status == AsyncStatus_Started) return E_ILLEGAL_METHOD_CALL;
  return a.status == AsyncStatus_Completed ? S_OK : (a.result < 0 ? a.result : E_FAIL);
}

void AsyncAction_Release(IAsyncAction action) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.shell_model.actions.erase(reinterpret_cast<std::uintptr_t>(action));
}

HRESULT SHCreateItemFromParsingName(LPCWSTR path, void*, IShellItem2* item) {
  if (auto f = winsim::before_fault("SHCreateItemFromParsingName")) return static_cast<HRESULT>(f->value);
  if (path == nullptr || item == nullptr) return E_POINTER;
  *item = nullptr;
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!winsim::existing_node(s, path)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const std::uintptr_t id = winsim::new_object(s);
  s.shell_model.shell_items.emplace(id, winsim::plain_path(path));
  *item = reinterpret_cast<IShellItem2>(id);
  return S_OK;
}

HRESULT ShellItem_GetDisplayName(IShellItem2 item, DWORD sigdn, LPWSTR* name) {
  if (auto f = winsim::before_fault("ShellItem_GetDisplayName")) return static_cast<HRESULT>(f->value);
  if (name == nullptr) return E_POINTER;
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.shell_model.shell_items.find(reinterpret_cast<std::uintptr_t>(item));
  if (it == s.shell_model.shell_items.end()) return E_HANDLE;
  if (sigdn != SIGDN_FILESYSPATH) return E_INVALIDARG;
  const std::u16string& path = it->second;
  auto* out = static_cast<char16_t*>(std::malloc((path.size() + 1) * sizeof(char16_t)));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  *name = out;
  return S_OK;
}

HRESULT ShellItem_GetPropertyStore(IShellItem2 item, DWORD flags, IPropertyStore* store) {
  if (auto f = winsim::before_fault("ShellItem_GetPropertyStore")) return static_cast<HRESULT>(f->value);
  if (store == nullptr) return E_POINTER;
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.shell_model.shell_items.find(reinterpret_cast<std::uintptr_t>(item));
  if (it == s.shell_model.shell_items.end()) return E_HANDLE;
  if (flags != GPS_EXTRINSICPROPERTIESONLY) return E_INVALIDARG;
  const std::uintptr_t id = winsim::new_object(s);
  s.shell_model.shell_items.emplace(id, it->second);
  *store = reinterpret_cast<IPropertyStore>(id);
  return S_OK;
}

void ShellItem_Release(IShellItem2 item) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.shell_model.shell_items.erase(reinterpret_cast<std::uintptr_t>(item));
}

HRESULT PSGetPropertyKeyFromName(LPCWSTR name, PROPERTYKEY* key) {
  if (auto f = winsim::before_fault("PSGetPropertyKeyFromName")) return static_cast<HRESULT>(f->value);
  if (name == nullptr || key == nullptr) return E_POINTER;
  if (std::u16string_view(name) != winsim::kCustomStatesProperty) return TYPE_E_ELEMENTNOTFOUND;
  key->fmtid = winsim::kCustomStatesKey;
  key->pid = 2;
  return S_OK;
}

HRESULT PropertyStore_GetValue(IPropertyStore store, const PROPERTYKEY* key, PROPVARIANT* value) {
  if (auto f = winsim::before_fault("PropertyStore_GetValue")) return static_cast<HRESULT>(f->value);
  if (key == nullptr || value == nullptr) return E_POINTER;
  std::memset(value, 0, sizeof(*value));
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.shell_model.shell_items.find(reinterpret_cast<std::uintptr_t>(store));
  if (it == s.shell_model.shell_items.end()) return E_HANDLE;
  if (std::memcmp(&key->fmtid, &winsim::kCustomStatesKey, sizeof(GUID)) != 0 || key->pid != 2) return S_OK;
  auto node = winsim::existing_node(s, it->second);
  if (!node) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (node->custom_states.empty()) return S_OK;  // VT_EMPTY
  const std::u16string text = winsim::state_list_text(node->custom_states);
  auto* out = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  value->vt = VT_LPWSTR;
  value->u.pwszVal = out;
  return S_OK;
}

void PropertyStore_Release(IPropertyStore store) { ShellItem_Release(reinterpret_cast<IShellItem2>(store)); }

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (value == nullptr) return S_OK;
  if (value->vt == VT_LPWSTR) std::free(value->u.pwszVal);
  std::memset(value, 0, sizeof(*value));
  return S_OK;
}

void CoTaskMemFree(LPVOID memory) { std::free(memory); }

HRESULT SHGetStockIconInfo(std::int32_t siid, UINT flags, SHSTOCKICONINFO* info) {
  if (auto f = winsim::before_fault("SHGetStockIconInfo")) return static_cast<HRESULT>(f->value);
  if (info == nullptr || info->cbSize != sizeof(SHSTOCKICONINFO)) return E_INVALIDARG;
  if (siid != SIID_ERROR || flags != SHGSI_NONE) return E_INVALIDARG;
  State& s = state();
  std::lock_guard lock(s.mu);
  const std::u16string& path = s.shell_model.stock_icon_path;
  std::memset(info->szPath, 0, sizeof(info->szPath));
  std::memcpy(info->szPath, path.data(), std::min<std::size_t>(path.size(), MAX_PATH) * sizeof(char16_t));
  info->hIcon = nullptr;
  info->iSysImageIndex = 0;
  info->iIcon = s.shell_model.stock_icon_index;
  return S_OK;
}

}  // namespace velmora::win
