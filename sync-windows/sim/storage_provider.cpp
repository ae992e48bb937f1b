// The simulated storage-provider service (see storage_provider.h). A
// registration is also the folder's Cloud Files registration, and writes
// the machine manager key: its assigned namespace class id, display name,
// icon, flags, the user's folder and the custom states.

#include <cstring>

#include "sim/state.h"
#include "sim/text.h"

namespace velmora::winsim {

namespace {

using namespace win;

constexpr std::u16string_view manager_base = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";
constexpr HRESULT not_found = static_cast<HRESULT>(0x80070490u);

std::vector<std::uint8_t> text_bytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes((text.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

std::vector<std::uint8_t> dword_bytes(DWORD value) {
  std::vector<std::uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

std::u16string strip_verbatim(std::u16string_view path) {
  if (path.starts_with(u"\\\\?\\UNC\\")) return u"\\\\" + std::u16string(path.substr(8));
  if (path.starts_with(u"\\\\?\\")) return std::u16string(path.substr(4));
  return std::u16string(path);
}

IStorageFolder new_folder(State& s, std::u16string path) {
  const std::uintptr_t value = s.storage_provider.next_object;
  s.storage_provider.next_object += 4;
  s.storage_provider.folders.emplace(value, std::move(path));
  return reinterpret_cast<IStorageFolder>(value);
}

const std::u16string* folder_path(State& s, IStorageFolder folder) {
  const auto it = s.storage_provider.folders.find(reinterpret_cast<std::uintptr_t>(folder));
  return it == s.storage_provider.folders.end() ? nullptr : &it->second;
}

StorageProviderSyncRootInfo handed_out(State& s, const SpRegistration& r) {
  StorageProviderSyncRootInfo info = r.info;
  info.Path = new_folder(s, r.folder);
  return info;
}

SpRegistration* registration_of(State& s, std::u16string_view id) {
  for (auto& r : s.storage_provider.registrations)
    if (r.info.Id == id) return &r;
  return nullptr;
}

// The manager key as the platform keeps it for a registration.
void write_manager_key(State& s, const SpRegistration& r) {
  const std::u16string path = std::u16string(manager_base) + u"\\" + r.info.Id;
  auto assigned = registry_get_locked(s, true, path, u"NamespaceCLSID");
  if (!assigned) {
    char text[39];
    std::snprintf(text, sizeof text, "{5EED%04X-0000-4000-8000-00000000CAFE}", s.storage_provider.next_class++ & 0xFFFF);
    registry_put_locked(s, true, path, u"NamespaceCLSID", REG_SZ, text_bytes(to_utf16(text)));
  }
  registry_put_locked(s, true, path, u"DisplayNameResource", REG_EXPAND_SZ, text_bytes(r.info.DisplayNameResource));
  registry_put_locked(s, true, path, u"IconResource", REG_EXPAND_SZ, text_bytes(r.info.IconResource));
  const auto& states = r.info.StorageProviderItemPropertyDefinitions;
  registry_put_locked(s, true, path, u"Flags", REG_DWORD, dword_bytes(states.empty() ? 2 : 0x22));
  registry_put_locked(s, true, path + u"\\UserSyncRoots", s.user_sid, REG_SZ, text_bytes(r.folder));
  registry_delete_tree_locked(s, true, path + u"\\CustomStates");
  if (!states.empty()) registry_create_locked(s, true, path + u"\\CustomStates");
  for (const auto& state : states) {
    registry_put_locked(s, true, path + u"\\CustomStates\\" + to_utf16(std::to_string(state.Id)), u"DisplayName", REG_SZ,
                        text_bytes(state.DisplayNameResource));
  }
}

}  // namespace

void Machine::set_folder_lookup_polls(int polls) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.storage_provider.lookup_polls = polls;
}

}  // namespace velmora::winsim

namespace velmora::win {

using winsim::State;
using winsim::state;

void RoUninitialize() {}

HRESULT StorageFolder_GetFolderFromPathAsync(LPCWSTR path, IAsyncFolderOperation* operation) {
  if (auto f = winsim::before_fault("StorageFolder_GetFolderFromPathAsync")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (path == nullptr || operation == nullptr) return E_POINTER;
  winsim::SpLookup lookup;
  lookup.folder = path;
  lookup.polls_left = s.storage_provider.lookup_polls;
  const auto where = winsim::locate(s, path);
  if (!where || !where->exists) lookup.error = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  else if (!S_ISDIR(where->st.st_mode)) lookup.error = HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  const std::uintptr_t value = s.storage_provider.next_object;
  s.storage_provider.next_object += 4;
  s.storage_provider.lookups.emplace(value, std::move(lookup));
  *operation = reinterpret_cast<IAsyncFolderOperation>(value);
  return S_OK;
}

AsyncStatus AsyncFolderOperation_Status(IAsyncFolderOperation operation) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.storage_provider.lookups.find(reinterpret_cast<std::uintptr_t>(operation));
  if (it == s.storage_provider.lookups.end()) return AsyncStatus_Error;
  winsim::SpLookup& lookup = it->second;
  if (lookup.cancelled) return AsyncStatus_Canceled;
  if (lookup.polls_left != 0) {
    if (lookup.polls_left > 0) --lookup.polls_left;
    return AsyncStatus_Started;
  }
  return lookup.error < 0 ? AsyncStatus_Error : AsyncStatus_Completed;
}

HRESULT AsyncFolderOperation_Cancel(IAsyncFolderOperation operation) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.storage_provider.lookups.find(reinterpret_cast<std::uintptr_t>(operation));
  if (it == s.storage_provider.lookups.end()) return E_HANDLE;
  it->second.cancelled = true;
  return S_OK;
}

HRESULT AsyncFolderOperation_GetResults(IAsyncFolderOperation operation, IStorageFolder* folder) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto it = s.storage_provider.lookups.find(reinterpret_cast<std::uintptr_t>(operation));
  if (it == s.storage_provider.lookups.end() || folder == nullptr) return E_HANDLE;
  const winsim::SpLookup& lookup = it->second;
  if (lookup.cancelled) return HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
  if (lookup.polls_left != 0) return E_UNEXPECTED;
  if (lookup.error < 0) return lookup.error;
  *folder = winsim::new_folder(s, winsim::strip_verbatim(lookup.folder));
  return S_OK;
}

void AsyncFolderOperation_Release(IAsyncFolderOperation operation) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.storage_provider.lookups.erase(reinterpret_cast<std::uintptr_t>(operation));
}

HRESULT StorageItem_Path(IStorageFolder folder, std::u16string* path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto* found = winsim::folder_path(s, folder);
  if (found == nullptr || path == nullptr) return E_HANDLE;
  *path = *found;
  return S_OK;
}

IStorageFolder StorageFolder_AddRef(IStorageFolder folder) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto* found = winsim::folder_path(s, folder);
  return found == nullptr ? nullptr : winsim::new_folder(s, *found);
}

void StorageFolder_Release(IStorageFolder folder) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.storage_provider.folders.erase(reinterpret_cast<std::uintptr_t>(folder));
}

HRESULT StorageFolder_CreateHandle(IStorageFolder folder, DWORD access, DWORD sharing, HANDLE* handle) {
  std::u16string path;
  if (const HRESULT hr = StorageItem_Path(folder, &path); hr < 0) return hr;
  if (handle == nullptr) return E_POINTER;
  *handle = CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (*handle == nullptr || *handle == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  return S_OK;
}

HRESULT StorageProviderSyncRootManager_Register(const StorageProviderSyncRootInfo* info) {
  if (auto f = winsim::before_fault("StorageProviderSyncRootManager_Register")) return static_cast<HRESULT>(f->value);
  if (info == nullptr || info->Id.empty() || info->Path == nullptr) return E_INVALIDARG;
  std::u16string folder;
  if (const HRESULT hr = StorageItem_Path(info->Path, &folder); hr < 0) return E_INVALIDARG;
  // The service registers the folder with Cloud Files under the same names.
  CF_SYNC_REGISTRATION registration{};
  registration.StructSize = sizeof(registration);
  registration.ProviderName = info->DisplayNameResource.c_str();
  registration.ProviderVersion = info->Version.c_str();
  registration.SyncRootIdentity = info->Context.empty() ? nullptr : info->Context.data();
  registration.SyncRootIdentityLength = static_cast<DWORD>(info->Context.size());
  registration.ProviderId = info->ProviderId;
  CF_SYNC_POLICIES policies{};
  policies.StructSize = sizeof(policies);
  policies.Hydration = {static_cast<USHORT>(info->HydrationPolicy), static_cast<USHORT>(info->HydrationPolicyModifier)};
  policies.Population = {static_cast<USHORT>(info->PopulationPolicy == 2 ? 3 : info->PopulationPolicy), 0};
  policies.InSync = info->InSyncPolicy;
  policies.HardLink = info->HardlinkPolicy;
  const HRESULT cf = winsim::register_cloud_sync_root(folder.c_str(), &registration, &policies, CF_REGISTER_FLAG_UPDATE);
  if (cf < 0) return cf;
  State& s = state();
  std::lock_guard lock(s.mu);
  winsim::SpRegistration entry{*info, folder};
  entry.info.Path = nullptr;
  if (auto* existing = winsim::registration_of(s, info->Id))
    *existing = entry;
  else
    s.storage_provider.registrations.push_back(entry);
  winsim::write_manager_key(s, entry);
  return S_OK;
}

HRESULT StorageProviderSyncRootManager_Unregister(LPCWSTR id) {
  if (auto f = winsim::before_fault("StorageProviderSyncRootManager_Unregister")) return static_cast<HRESULT>(f->value);
  if (id == nullptr) return E_INVALIDARG;
  std::u16string folder;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    auto& list = s.storage_provider.registrations;
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.info.Id == id; });
    if (it == list.end()) return winsim::not_found;
    folder = it->folder;
    list.erase(it);
    winsim::registry_delete_tree_locked(s, true, std::u16string(winsim::manager_base) + u"\\" + id);
  }
  (void)winsim::unregister_cloud_sync_root(folder.c_str());
  return S_OK;
}

HRESULT StorageProviderSyncRootManager_GetCurrentSyncRoots(std::vector<StorageProviderSyncRootInfo>* roots) {
  if (auto f = winsim::before_fault("StorageProviderSyncRootManager_GetCurrentSyncRoots")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (roots == nullptr) return E_POINTER;
  roots->clear();
  for (const auto& r : s.storage_provider.registrations) roots->push_back(winsim::handed_out(s, r));
  return S_OK;
}

HRESULT StorageProviderSyncRootManager_GetSyncRootInformationForId(LPCWSTR id, StorageProviderSyncRootInfo* info) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (id == nullptr || info == nullptr) return E_POINTER;
  const auto* r = winsim::registration_of(s, id);
  if (r == nullptr) return winsim::not_found;
  *info = winsim::handed_out(s, *r);
  return S_OK;
}

HRESULT StorageProviderSyncRootManager_GetSyncRootInformationForFolder(IStorageFolder folder,
                                                                      StorageProviderSyncRootInfo* info) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const auto* path = winsim::folder_path(s, folder);
  if (path == nullptr || info == nullptr) return E_INVALIDARG;
  for (const auto& r : s.storage_provider.registrations) {
    if (winsim::equal_folded(r.folder, *path)) {
      *info = winsim::handed_out(s, r);
      return S_OK;
    }
  }
  return winsim::not_found;
}

}  // namespace velmora::win
