#pragma once

// Every platform action on the sync root as a whole: its volume, the Cloud
// Files facility's presence, whose registration a folder is, registering
// and removing it, the callback connection, the shell's storage-provider
// registration and the leftover machine key check. One implementation over
// the Windows calls, without state.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "raw/api/cloud_files.h"
#include "shell_registration/provider_identity.h"
#include "shell_registration/sync_root_id.h"

namespace velmora::windows {

enum class SyncRootRegistrationState : std::uint8_t {
  NotRegistered = 0,
  Unreadable = 1,
  Ours = 2,
  Foreign = 3,
  InsideOtherRoot = 4,
  Undetermined = 255,
};

// The connection's callback registration: its table and context pointer.
struct CallbackSet {
  const win::CF_CALLBACK_REGISTRATION* table = nullptr;
  const void* context = nullptr;
};

class SyncRootPort {
 public:
  virtual ~SyncRootPort() = default;
  virtual bool volume_is_ntfs(std::string_view folder) = 0;
  virtual bool query_platform_info() = 0;
  virtual SyncRootRegistrationState query_sync_root_info_at_path(std::string_view folder,
                                                                 const ProviderIdentity& identity,
                                                                 const RegistrationTag& tag) = 0;
  virtual bool register_sync_root(std::string_view folder, const ProviderIdentity& identity, const RegistrationTag& tag,
                                  std::uint8_t register_flags) = 0;
  virtual bool unregister_sync_root(std::string_view folder) = 0;
  virtual std::optional<std::int64_t> connect_sync_root(std::string_view folder, const CallbackSet& callbacks) = 0;
  virtual bool register_shell_sync_root(std::string_view folder, const ProviderIdentity& identity,
                                        const RegistrationTag& tag) = 0;
  virtual bool unregister_shell_sync_root(std::string_view folder, const ProviderIdentity& identity,
                                          const RegistrationTag& tag) = 0;
  virtual bool check_machine_registration_absent(const RegistrationTag& tag) = 0;
  virtual bool disconnect_sync_root(std::int64_t connection_key) = 0;
};

std::shared_ptr<SyncRootPort> new_windows_sync_root_port();

// The provider id every registration carries.
win::GUID provider_guid();

// Whether the folder with `file_id` on the volume is the expected sync root:
// registered to us (or not at all), with the expected key, identity and
// final path. S_OK or an HRESULT.
struct ExpectedRootFolder {
  std::string path;
  core::PlatformKey key;
  std::array<std::uint8_t, 16> tag{};
};
win::HRESULT verify_sync_root_folder_by_id(win::HANDLE volume, const std::array<std::uint8_t, 16>& file_id,
                                           const ExpectedRootFolder& expected);
// The handler class id of the root with `tag`, for the current user.
std::expected<win::GUID, win::HRESULT> custom_state_handler_clsid_for_root(const std::array<std::uint8_t, 16>& tag);

}  // namespace velmora::windows
