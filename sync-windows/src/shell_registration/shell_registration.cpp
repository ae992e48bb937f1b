#include "shell_registration/shell_registration.h"

#include <cstring>
#include <thread>
#include <vector>

#include "raw/api/registry.h"
#include "raw/api/security.h"
#include "raw/owned_file_handle.h"
#include "raw/runtime_apartment.h"
#include "raw/placeholder_info.h"
#include "shell_registration/sync_root_port.h"
#include "shell_ui/namespace_registration.h"
#include "shell_ui/registry_tree.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr auto lookup_limit = std::chrono::seconds(5);
constexpr auto lookup_poll = std::chrono::milliseconds(10);
constexpr std::size_t max_registrations = 1024;
constexpr win::HRESULT not_found_hr = static_cast<win::HRESULT>(0x80070490u);
constexpr win::HRESULT file_not_found_hr = static_cast<win::HRESULT>(0x80070002u);


// A registration handed out by the service; its folder object is released
// with it.
struct HeldInfo {
  win::StorageProviderSyncRootInfo info;
  HeldInfo() = default;
  HeldInfo(const HeldInfo&) = delete;
  HeldInfo& operator=(const HeldInfo&) = delete;
  ~HeldInfo() {
    if (info.Path != nullptr) win::StorageFolder_Release(info.Path);
  }
};

struct HeldInfos {
  std::vector<win::StorageProviderSyncRootInfo> list;
  ~HeldInfos() {
    for (auto& info : list)
      if (info.Path != nullptr) win::StorageFolder_Release(info.Path);
  }
};

std::optional<std::string> text_of(const std::u16string& units) { return utf8_from_utf16(units); }

struct Names {
  std::string sid;
  std::string id;
};
std::expected<Names, win::HRESULT> names_for(const RegistrationTag& tag) {
  auto sid = current_user_sid_text();
  if (!sid) return std::unexpected(sid.error());
  std::string id = format_sync_root_id(*sid, tag);
  return Names{std::move(*sid), std::move(id)};
}

std::expected<void, win::HRESULT> get_matching(std::string_view folder, const ProviderIdentity& identity,
                                               std::string_view id, const RegistrationTag& tag, HeldInfo& held) {
  const auto wide_id = utf16_from_utf8(id);
  if (!wide_id) return invalid_data();
  const win::HRESULT hr = win::StorageProviderSyncRootManager_GetSyncRootInformationForId(wide_id->c_str(), &held.info);
  if (hr < 0) return std::unexpected(hr);
  const auto matches = shell_registration_matches(held.info, folder, identity, id, tag);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return invalid_data();
  return {};
}

using Definitions = std::vector<win::StorageProviderItemPropertyDefinition>;

bool definitions_acceptable(const Definitions& definitions, bool allow_empty) {
  if (definitions.empty()) return allow_empty;
  if (definitions.size() > 2) return false;
  bool has_one = false;
  bool has_two = false;
  for (const auto& d : definitions) {
    if (d.Id == 1 && !has_one && d.DisplayNameResource == u"Sync issue") {
      has_one = true;
    } else if (d.Id == 2 && !has_two && d.DisplayNameResource == u"Download issue") {
      has_two = true;
    } else {
      return false;
    }
  }
  return has_one;
}

// A REG_SZ value of at most 4096 bytes, read strictly.
RegistryRead<std::string> read_registry_text(win::HKEY key, std::string_view name) {
  const auto wide_name = utf16_from_utf8(name);
  win::DWORD type = 0;
  win::DWORD size = 0;
  win::LSTATUS status = win::RegQueryValueExW(key, wide_name->c_str(), nullptr, &type, nullptr, &size);
  if (status == static_cast<win::LSTATUS>(win::ERROR_FILE_NOT_FOUND)) return std::optional<std::string>{};
  if (status != 0 || type != win::REG_SZ || size < 2 || size > 4096 || size % 2 != 0) return invalid_data();
  std::vector<std::uint8_t> bytes(size);
  win::DWORD read = size;
  status = win::RegQueryValueExW(key, wide_name->c_str(), nullptr, &type, bytes.data(), &read);
  if (status != 0 || type != win::REG_SZ || read > size || read % 2 != 0) return invalid_data();
  std::u16string units(read / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), read);
  const auto nul = units.find(u'\0');
  if (nul == std::u16string::npos) return invalid_data();
  for (std::size_t i = nul; i < units.size(); ++i)
    if (units[i] != u'\0') return invalid_data();
  auto text = utf8_from_utf16(std::u16string_view(units).substr(0, nul));
  if (!text) return invalid_data();
  return std::optional<std::string>{std::move(*text)};
}

std::expected<std::string, win::HRESULT> icon_resource() {
  std::u16string buffer(32768, u'\0');
  const win::DWORD length = win::GetModuleFileNameW(nullptr, buffer.data(), static_cast<win::DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return std::unexpected(file_not_found_hr);
  auto path = utf8_from_utf16(std::u16string_view(buffer.data(), length));
  if (!path) return std::unexpected(file_not_found_hr);
  return *path + ",0";
}

}  // namespace

std::expected<HeldFolder, win::HRESULT> obtain_folder(std::string_view folder, const FolderLookupTiming& timing) {
  const auto path = utf16_from_utf8(strip_verbatim_prefix(folder));
  if (!path || path->find(u'\0') != std::u16string::npos) return invalid_data();
  win::IAsyncFolderOperation operation = nullptr;
  if (const win::HRESULT hr = win::StorageFolder_GetFolderFromPathAsync(path->c_str(), &operation); hr < 0)
    return std::unexpected(hr);
  struct Release {
    win::IAsyncFolderOperation operation;
    ~Release() { win::AsyncFolderOperation_Release(operation); }
  } release{operation};
  const auto start = timing.clock->now();
  while (win::AsyncFolderOperation_Status(operation) == win::AsyncStatus_Started) {
    if (timing.clock->now() - start >= lookup_limit) {
      win::AsyncFolderOperation_Cancel(operation);
      return invalid_data();
    }
    if (timing.sleep)
      timing.sleep(lookup_poll);
    else
      std::this_thread::sleep_for(lookup_poll);
  }
  win::IStorageFolder result = nullptr;
  if (const win::HRESULT hr = win::AsyncFolderOperation_GetResults(operation, &result); hr < 0) return std::unexpected(hr);
  if (result == nullptr) return std::unexpected(win::E_FAIL);
  return HeldFolder(result);
}

std::expected<bool, win::HRESULT> shell_registration_matches(const win::StorageProviderSyncRootInfo& registration,
                                                             std::string_view folder, const ProviderIdentity& identity,
                                                             std::string_view sync_root_id, const RegistrationTag& tag) {
  std::u16string path;
  if (const win::HRESULT hr = win::StorageItem_Path(registration.Path, &path); hr < 0) return std::unexpected(hr);
  const auto path_text = text_of(path);
  const auto id = text_of(registration.Id);
  const auto version = text_of(registration.Version);
  const auto name = text_of(registration.DisplayNameResource);
  if (!id || *id != sync_root_id) return false;
  if (!path_text || !same_sync_root_path(*path_text, folder)) return false;
  if (!version || *version != identity.provider_version || !name || *name != identity.provider_name) return false;
  if (registration.HydrationPolicy != win::StorageProviderHydrationPolicy_Progressive ||
      registration.HydrationPolicyModifier != win::StorageProviderHydrationPolicyModifier_None ||
      registration.PopulationPolicy != win::StorageProviderPopulationPolicy_AlwaysFull ||
      registration.InSyncPolicy != win::StorageProviderInSyncPolicy_Tracked ||
      registration.HardlinkPolicy != win::StorageProviderHardlinkPolicy_None)
    return false;
  return registration.Context.size() == tag.size() && std::memcmp(registration.Context.data(), tag.data(), tag.size()) == 0;
}

std::expected<bool, win::HRESULT> find_shell_registration(std::string_view folder, const ProviderIdentity& identity,
                                                          std::string_view sync_root_id, const RegistrationTag& tag) {
  HeldInfos roots;
  if (const win::HRESULT hr = win::StorageProviderSyncRootManager_GetCurrentSyncRoots(&roots.list); hr < 0)
    return std::unexpected(hr);
  if (roots.list.size() > max_registrations) return invalid_data();
  bool found = false;
  for (const auto& root : roots.list) {
    std::u16string path;
    if (const win::HRESULT hr = win::StorageItem_Path(root.Path, &path); hr < 0) return std::unexpected(hr);
    const auto path_text = text_of(path);
    const auto id = text_of(root.Id);
    const bool candidate = (id && *id == sync_root_id) || (path_text && same_sync_root_path(*path_text, folder));
    if (!candidate) continue;
    if (found) return invalid_data();
    const auto matches = shell_registration_matches(root, folder, identity, sync_root_id, tag);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return invalid_data();
    found = true;
  }
  return found;
}

std::expected<bool, win::HRESULT> shell_registration_state_for_id(std::string_view folder,
                                                                  const ProviderIdentity& identity,
                                                                  std::string_view sync_root_id,
                                                                  const RegistrationTag& tag) {
  HeldInfo held;
  const auto wide_id = utf16_from_utf8(sync_root_id);
  if (!wide_id) return invalid_data();
  const win::HRESULT hr = win::StorageProviderSyncRootManager_GetSyncRootInformationForId(wide_id->c_str(), &held.info);
  if (hr == not_found_hr) return false;
  if (hr < 0) return std::unexpected(hr);
  const auto matches = shell_registration_matches(held.info, folder, identity, sync_root_id, tag);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return invalid_data();
  return true;
}

std::expected<void, win::HRESULT> ensure_custom_state_definitions(std::string_view folder,
                                                                  const ProviderIdentity& identity,
                                                                  std::string_view sync_root_id,
                                                                  const RegistrationTag& tag) {
  HeldInfo held;
  if (auto got = get_matching(folder, identity, sync_root_id, tag, held); !got) return got;
  Definitions& definitions = held.info.StorageProviderItemPropertyDefinitions;
  if (!definitions_acceptable(definitions, true)) return invalid_data();
  const auto has = [&](std::int32_t id) {
    return std::any_of(definitions.begin(), definitions.end(), [&](const auto& d) { return d.Id == id; });
  };
  if (!has(1)) definitions.push_back({1, u"Sync issue"});
  if (!has(2)) definitions.push_back({2, u"Download issue"});
  if (const win::HRESULT hr = win::StorageProviderSyncRootManager_Register(&held.info); hr < 0) return std::unexpected(hr);
  HeldInfo again;
  if (auto got = get_matching(folder, identity, sync_root_id, tag, again); !got) return got;
  const Definitions& now = again.info.StorageProviderItemPropertyDefinitions;
  if (now.size() != 2 || !definitions_acceptable(now, false)) return invalid_data();
  return {};
}

std::expected<void, win::HRESULT> ensure_custom_state_handler_value(std::string_view folder,
                                                                    const ProviderIdentity& identity,
                                                                    std::string_view sync_root_id,
                                                                    const RegistrationTag& tag) {
  {
    HeldInfo held;
    if (auto got = get_matching(folder, identity, sync_root_id, tag, held); !got) return got;
  }
  const auto path = utf16_from_utf8(join_key_path(sync_root_manager_path, sync_root_id));
  win::HKEY raw = nullptr;
  const win::LSTATUS status = win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path->c_str(), 0,
                                                 win::KEY_READ | win::KEY_SET_VALUE | win::KEY_WOW64_64KEY, &raw);
  if (status != 0) return std::unexpected(hresult_of_code(status));
  const OpenRegistryKey key(raw);
  const std::string expected = format_guid_text(custom_state_handler_clsid(sync_root_id));
  const auto present = read_registry_text(key.get(), "CustomStateHandler");
  if (!present) return std::unexpected(present.error());
  if (*present) {
    if (!equal_ignoring_ascii_case(**present, expected)) return invalid_data();
    return {};
  }
  if (auto set = set_registry_value(key.get(), "CustomStateHandler", text_registry_value(win::REG_SZ, expected)); !set)
    return set;
  const auto written = read_registry_text(key.get(), "CustomStateHandler");
  if (!written) return std::unexpected(written.error());
  if (!*written || **written != expected) return invalid_data();
  return {};
}

std::expected<void, win::HRESULT> register_shell_sync_root(std::string_view folder, const ProviderIdentity& identity,
                                                           const RegistrationTag& tag, const FolderLookupTiming& timing) {
  const RuntimeApartment apartment;
  if (apartment.result() < 0) return std::unexpected(apartment.result());
  const auto names = names_for(tag);
  if (!names) return std::unexpected(names.error());
  const auto icon = icon_resource();
  if (!icon) return std::unexpected(icon.error());
  const auto found = find_shell_registration(folder, identity, names->id, tag);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    const auto path = obtain_folder(folder, timing);
    if (!path) return std::unexpected(path.error());
    win::StorageProviderSyncRootInfo info;
    info.Id = *utf16_from_utf8(names->id);
    info.Path = path->get();
    info.ProviderId = provider_guid();
    info.Version = *utf16_from_utf8(identity.provider_version);
    info.DisplayNameResource = *utf16_from_utf8(identity.provider_name);
    info.IconResource = *utf16_from_utf8(*icon);
    info.HydrationPolicy = win::StorageProviderHydrationPolicy_Progressive;
    info.HydrationPolicyModifier = win::StorageProviderHydrationPolicyModifier_None;
    info.PopulationPolicy = win::StorageProviderPopulationPolicy_AlwaysFull;
    info.InSyncPolicy = win::StorageProviderInSyncPolicy_Tracked;
    info.HardlinkPolicy = win::StorageProviderHardlinkPolicy_None;
    info.AllowPinning = false;
    info.Context.assign(tag.begin(), tag.end());
    if (auto absent = check_machine_sync_root_key_absent(tag); !absent) return absent;
    if (const win::HRESULT hr = win::StorageProviderSyncRootManager_Register(&info); hr < 0) return std::unexpected(hr);
    const auto registered = find_shell_registration(folder, identity, names->id, tag);
    if (!registered) return std::unexpected(registered.error());
    if (!*registered) return invalid_data();
  }
  // Best effort: the final lookup decides.
  (void)ensure_custom_state_definitions(folder, identity, names->id, tag);
  (void)ensure_custom_state_handler_value(folder, identity, names->id, tag);
  const auto again = find_shell_registration(folder, identity, names->id, tag);
  if (!again) return std::unexpected(again.error());
  if (!*again) return invalid_data();
  return complete_namespace_registration(names->id, names->sid, folder, *icon);
}

std::expected<void, win::HRESULT> unregister_shell_sync_root(std::string_view folder, const ProviderIdentity& identity,
                                                             const RegistrationTag& tag) {
  const auto port = new_windows_sync_root_port();
  if (port->query_sync_root_info_at_path(folder, identity, tag) != SyncRootRegistrationState::Ours) return invalid_data();
  std::expected<void, win::HRESULT> outcome;
  {
    const RuntimeApartment apartment;
    if (apartment.result() < 0) return std::unexpected(apartment.result());
    outcome = [&]() -> std::expected<void, win::HRESULT> {
      const auto names = names_for(tag);
      if (!names) return std::unexpected(names.error());
      const auto found = find_shell_registration(folder, identity, names->id, tag);
      if (!found) return std::unexpected(found.error());
      if (*found) {
        const auto wide_id = utf16_from_utf8(names->id);
        if (const win::HRESULT hr = win::StorageProviderSyncRootManager_Unregister(wide_id->c_str()); hr < 0)
          return std::unexpected(hr);
        const auto gone = find_shell_registration(folder, identity, names->id, tag);
        if (!gone) return std::unexpected(gone.error());
        if (*gone) return invalid_data();
      }
      if (auto absent = check_machine_sync_root_key_absent(tag); !absent) return absent;
      const auto sid = current_user_sid_text();
      if (!sid) return std::unexpected(sid.error());
      return remove_fixed_clsid_namespace_entry(names->id, *sid, folder);
    }();
  }
  if (!outcome) return outcome;
  switch (port->query_sync_root_info_at_path(folder, identity, tag)) {
    case SyncRootRegistrationState::Ours:
      if (!port->unregister_sync_root(folder)) return invalid_data();
      return {};
    case SyncRootRegistrationState::NotRegistered: return {};
    default: return invalid_data();
  }
}

std::expected<void, win::HRESULT> verify_shell_sync_root_folder(std::string_view folder, const RegistrationTag& tag,
                                                                const FolderLookupTiming& timing) {
  const RuntimeApartment apartment;
  if (apartment.result() < 0) return std::unexpected(apartment.result());
  const auto names = names_for(tag);
  if (!names) return std::unexpected(names.error());
  const auto path = obtain_folder(folder, timing);
  if (!path) return std::unexpected(path.error());
  HeldInfo held;
  if (const win::HRESULT hr = win::StorageProviderSyncRootManager_GetSyncRootInformationForFolder(path->get(), &held.info);
      hr < 0)
    return std::unexpected(hr);
  const auto matches = shell_registration_matches(held.info, folder, provider_identity(), names->id, tag);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches || !definitions_acceptable(held.info.StorageProviderItemPropertyDefinitions, false)) return invalid_data();
  win::HANDLE handle = nullptr;
  if (const win::HRESULT hr = win::StorageFolder_CreateHandle(path->get(), win::HAO_READ_ATTRIBUTES,
                                                              win::FILE_SHARE_READ | win::FILE_SHARE_WRITE |
                                                                  win::FILE_SHARE_DELETE,
                                                              &handle);
      hr < 0)
    return std::unexpected(hr);
  const auto identity = query_sync_root_identity(handle);
  win::CloseHandle(handle);
  if (!identity || *identity != tag) return invalid_data();
  return {};
}

}  // namespace velmora::windows
