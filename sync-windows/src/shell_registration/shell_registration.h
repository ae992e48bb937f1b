#pragma once

// The sync root's registration with the shell's storage-provider service:
// registered under its sync-root id with the Cloud Files policies, its two
// custom item states and its custom-state handler value kept in place, its
// Explorer namespace entry completed, and removed again in reverse.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "monotonic_clock.h"
#include "raw/api/storage_provider.h"
#include "shell_registration/provider_identity.h"
#include "shell_registration/sync_root_id.h"

namespace velmora::windows {

// How long the folder lookup is waited for: read on the clock, slept
// between polls.
struct FolderLookupTiming {
  std::shared_ptr<MonotonicClock> clock = steady_monotonic_clock();
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

// A storage folder object, released when it goes.
class HeldFolder {
 public:
  explicit HeldFolder(win::IStorageFolder folder) : folder_(folder) {}
  HeldFolder(HeldFolder&& other) noexcept : folder_(std::exchange(other.folder_, nullptr)) {}
  HeldFolder& operator=(HeldFolder&&) = delete;
  ~HeldFolder() {
    if (folder_ != nullptr) win::StorageFolder_Release(folder_);
  }
  win::IStorageFolder get() const { return folder_; }

 private:
  win::IStorageFolder folder_;
};

std::expected<HeldFolder, win::HRESULT> obtain_folder(std::string_view folder, const FolderLookupTiming& timing = {});

std::expected<bool, win::HRESULT> shell_registration_matches(const win::StorageProviderSyncRootInfo& registration,
                                                             std::string_view folder, const ProviderIdentity& identity,
                                                             std::string_view sync_root_id, const RegistrationTag& tag);
std::expected<bool, win::HRESULT> find_shell_registration(std::string_view folder, const ProviderIdentity& identity,
                                                          std::string_view sync_root_id, const RegistrationTag& tag);
// True when present.
std::expected<bool, win::HRESULT> shell_registration_state_for_id(std::string_view folder,
                                                                  const ProviderIdentity& identity,
                                                                  std::string_view sync_root_id,
                                                                  const RegistrationTag& tag);
std::expected<void, win::HRESULT> ensure_custom_state_definitions(std::string_view folder,
                                                                  const ProviderIdentity& identity,
                                                                  std::string_view sync_root_id,
                                                                  const RegistrationTag& tag);
std::expected<void, win::HRESULT> ensure_custom_state_handler_value(std::string_view folder,
                                                                    const ProviderIdentity& identity,
                                                                    std::string_view sync_root_id,
                                                                    const RegistrationTag& tag);

std::expected<void, win::HRESULT> register_shell_sync_root(std::string_view folder, const ProviderIdentity& identity,
                                                           const RegistrationTag& tag,
                                                           const FolderLookupTiming& timing = {});
std::expected<void, win::HRESULT> unregister_shell_sync_root(std::string_view folder, const ProviderIdentity& identity,
                                                             const RegistrationTag& tag);
std::expected<void, win::HRESULT> verify_shell_sync_root_folder(std::string_view folder, const RegistrationTag& tag,
                                                                const FolderLookupTiming& timing = {});

}  // namespace velmora::windows
