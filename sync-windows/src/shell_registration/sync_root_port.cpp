#include "shell_registration/sync_root_port.h"

#include <cstring>
#include <vector>

#include "raw/api/files.h"
#include "raw/cloud_filter_table.h"
#include "raw/file_handle_port.h"
#include "raw/placeholder_info.h"
#include "shell_registration/root_retirement.h"
#include "shell_registration/shell_registration.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr win::DWORD sync_root_reply = 1072;
constexpr std::string_view earlier_provider_name = "Velmora Corvane";

// A text for the platform: refused when it holds U+0000.
std::optional<std::u16string> platform_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return utf16_from_utf8(text);
}

std::optional<std::string> field_text(const win::WCHAR (&field)[256]) {
  const auto units = units_to_terminator(field, 256);
  if (!units) return std::nullopt;
  return utf8_from_utf16(*units);
}

class WindowsSyncRootPort final : public SyncRootPort {
 public:
  bool volume_is_ntfs(std::string_view folder) override {
    const auto path = platform_text(folder);
    if (!path) return false;
    win::WCHAR volume[261] = {};
    if (win::GetVolumePathNameW(path->c_str(), volume, 261) == win::FALSE) return false;
    win::WCHAR name[32] = {};
    if (win::GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, nullptr, name, 32) == win::FALSE) return false;
    std::size_t length = 0;
    while (length < 32 && name[length] != u'\0') ++length;
    const auto text = utf8_from_utf16(std::u16string_view(name, length));
    return text && text->size() == 4 && equal_ignoring_ascii_case(*text, "ntfs");
  }

  bool query_platform_info() override {
    const CloudFilterTable* table = cloud_filter_table();
    if (table == nullptr) return false;
    win::CF_PLATFORM_INFO info{};
    return table->CfGetPlatformInfo(&info) >= 0;
  }

  SyncRootRegistrationState query_sync_root_info_at_path(std::string_view folder, const ProviderIdentity& identity,
                                                         const RegistrationTag& tag) override {
    using State = SyncRootRegistrationState;
    const CloudFilterTable* table = cloud_filter_table();
    if (table == nullptr) return State::Undetermined;
    std::uint64_t index = 0;
    {
      const auto path = utf16_from_utf8(folder);
      if (!path || path->find(u'\0') != std::u16string::npos) return State::Undetermined;
      const win::HANDLE handle = win::CreateFileW(path->c_str(), win::GENERIC_READ,
                                                  win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                                  nullptr, win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (handle == nullptr || handle == win::INVALID_HANDLE_VALUE) return State::Undetermined;
      win::BY_HANDLE_FILE_INFORMATION info{};
      const bool read = win::GetFileInformationByHandle(handle, &info) != win::FALSE;
      win::CloseHandle(handle);
      if (!read) return State::Undetermined;
      index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    }
    const auto path = platform_text(folder);
    if (!path) return State::Undetermined;
    std::vector<std::uint64_t> buffer(sync_root_reply / 8, 0);
    win::DWORD returned = 0;
    const win::HRESULT hr = table->CfGetSyncRootInfoByPath(path->c_str(), win::CF_SYNC_ROOT_INFO_STANDARD,
                                                           buffer.data(), sync_root_reply, &returned);
    if (hr < 0) {
      if (hr == win::HRESULT_FROM_WIN32(win::ERROR_NOT_A_CLOUD_SYNC_ROOT) ||
          hr == win::HRESULT_FROM_WIN32(win::ERROR_INVALID_FUNCTION))
        return State::NotRegistered;
      return State::Undetermined;
    }
    if (returned > sync_root_reply || returned < 8) return State::Unreadable;
    const auto* info = reinterpret_cast<const win::CF_SYNC_ROOT_STANDARD_INFO*>(buffer.data());
    std::uint64_t root_id = 0;
    std::memcpy(&root_id, buffer.data(), 8);
    if (root_id != index) return State::InsideOtherRoot;
    if (returned != sync_root_reply || info->SyncRootIdentityLength != 16) return State::Unreadable;
    const auto name = field_text(info->ProviderName);
    const auto version = field_text(info->ProviderVersion);
    if (!name || !version) return State::Unreadable;
    if (*name != identity.provider_name && *name != earlier_provider_name) return State::Foreign;
    if (*version != identity.provider_version) return State::Foreign;
    return std::memcmp(info->SyncRootIdentity, tag.data(), tag.size()) == 0 ? State::Ours : State::Foreign;
  }

  bool register_sync_root(std::string_view folder, const ProviderIdentity& identity, const RegistrationTag& tag,
                          std::uint8_t register_flags) override {
    const CloudFilterTable* table = cloud_filter_table();
    if (table == nullptr || !validate_provider_text(identity)) return false;
    const auto path = platform_text(folder);
    const auto name = path ? platform_text(identity.provider_name) : std::nullopt;
    const auto version = name ? platform_text(identity.provider_version) : std::nullopt;
    if (!version) return false;
    win::CF_SYNC_REGISTRATION registration{};
    registration.StructSize = sizeof(registration);
    registration.ProviderName = name->c_str();
    registration.ProviderVersion = version->c_str();
    registration.SyncRootIdentity = tag.data();
    registration.SyncRootIdentityLength = static_cast<win::DWORD>(tag.size());
    registration.FileIdentity = nullptr;
    registration.FileIdentityLength = 0;
    registration.ProviderId = provider_guid();
    win::CF_SYNC_POLICIES policies{};
    policies.StructSize = sizeof(policies);
    policies.Hydration = {win::CF_HYDRATION_POLICY_PROGRESSIVE, 0};
    policies.Population = {win::CF_POPULATION_POLICY_ALWAYS_FULL, 0};
    policies.InSync = win::CF_INSYNC_POLICY_TRACK_FILE_CREATION_TIME | win::CF_INSYNC_POLICY_TRACK_DIRECTORY_CREATION_TIME |
                      win::CF_INSYNC_POLICY_TRACK_FILE_LAST_WRITE_TIME |
                      win::CF_INSYNC_POLICY_TRACK_DIRECTORY_LAST_WRITE_TIME;
    policies.HardLink = win::CF_HARDLINK_POLICY_NONE;
    policies.PlaceholderManagement = win::CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT;
    return table->CfRegisterSyncRoot(path->c_str(), &registration, &policies,
                                     register_flags | win::CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT) >= 0;
  }

  bool unregister_sync_root(std::string_view folder) override {
    const CloudFilterTable* table = cloud_filter_table();
    if (table == nullptr) return false;
    const auto path = platform_text(folder);
    // S_FALSE is not a removal.
    return path && table->CfUnregisterSyncRoot(path->c_str()) == win::S_OK;
  }

  std::optional<std::int64_t> connect_sync_root(std::string_view folder, const CallbackSet& callbacks) override {
    const CloudFilterTable* table = cloud_filter_table();
    if (table == nullptr) return std::nullopt;
    const auto path = platform_text(folder);
    if (!path) return std::nullopt;
    win::CF_CONNECTION_KEY key{0};
    const win::HRESULT hr = table->CfConnectSyncRoot(
        path->c_str(), callbacks.table, callbacks.context,
        win::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | win::CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &key);
    if (hr < 0) return std::nullopt;
    return key.Internal;
  }

  bool register_shell_sync_root(std::string_view folder, const ProviderIdentity& identity,
                                const RegistrationTag& tag) override {
    return windows::register_shell_sync_root(folder, identity, tag).has_value();
  }

  bool unregister_shell_sync_root(std::string_view folder, const ProviderIdentity& identity,
                                  const RegistrationTag& tag) override {
    return windows::unregister_shell_sync_root(folder, identity, tag).has_value();
  }

  bool check_machine_registration_absent(const RegistrationTag& tag) override {
    return check_machine_sync_root_key_absent(tag).has_value();
  }

  bool disconnect_sync_root(std::int64_t connection_key) override {
    const CloudFilterTable* table = cloud_filter_table();
    return table != nullptr && table->CfDisconnectSyncRoot(win::CF_CONNECTION_KEY{connection_key}) >= 0;
  }
};

}  // namespace

win::GUID provider_guid() { return win::GUID{0xB7E66C7A, 0x2506, 0x597E, {0xB9, 0xD1, 0x01, 0x25, 0x23, 0x25, 0xB5, 0x13}}; }

std::shared_ptr<SyncRootPort> new_windows_sync_root_port() { return std::make_shared<WindowsSyncRootPort>(); }

win::HRESULT verify_sync_root_folder_by_id(win::HANDLE volume, const std::array<std::uint8_t, 16>& file_id,
                                           const ExpectedRootFolder& expected) {
  constexpr win::HRESULT invalid_data = static_cast<win::HRESULT>(0x8007000Du);
  win::FILE_ID_DESCRIPTOR descriptor{};
  descriptor.dwSize = sizeof(descriptor);
  descriptor.Type = win::ExtendedFileIdType;
  std::memcpy(descriptor.u.ExtendedFileId.Identifier, file_id.data(), file_id.size());
  const win::HANDLE folder =
      win::OpenFileById(volume, &descriptor, win::FILE_READ_ATTRIBUTES,
                        win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                        win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_OPEN_NO_RECALL);
  if (!win::usable_handle(folder)) return hresult_from_last_error(win::GetLastError());
  struct Close {
    win::HANDLE handle;
    ~Close() { win::CloseHandle(handle); }
  } close{folder};
  const auto state = new_windows_sync_root_port()->query_sync_root_info_at_path(expected.path, provider_identity(),
                                                                                 expected.tag);
  if (state != SyncRootRegistrationState::NotRegistered && state != SyncRootRegistrationState::Ours) return invalid_data;
  win::FILE_ID_INFO ids{};
  if (win::GetFileInformationByHandleEx(folder, win::FileIdInfo, &ids, sizeof ids) == win::FALSE) return invalid_data;
  std::array<std::uint8_t, 16> id{};
  std::memcpy(id.data(), ids.FileId.Identifier, id.size());
  if (core::make_platform_key(core::PlatformKeyKind::folder, ids.VolumeSerialNumber, id) != expected.key) return invalid_data;
  if (state == SyncRootRegistrationState::Ours) {
    const auto identity = query_sync_root_identity(folder);
    if (!identity || *identity != expected.tag) return invalid_data;
  }
  const auto final_path = final_path_text_of_handle(folder);
  if (!final_path) return invalid_data;
  // The final path comes back in its "\\?\" form, the expected one as the
  // store keeps it: compared as the same root path.
  return trim_trailing_separators(*final_path) == trim_trailing_separators(expected.path) ? win::S_OK : invalid_data;
}

std::expected<win::GUID, win::HRESULT> custom_state_handler_clsid_for_root(const std::array<std::uint8_t, 16>& tag) {
  const auto sid = current_user_sid_text();
  if (!sid) return std::unexpected(sid.error());
  return custom_state_handler_clsid(format_sync_root_id(*sid, tag));
}

}  // namespace velmora::windows
