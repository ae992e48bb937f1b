#pragma once

// Before a sync root is retired nothing is removed from the platform until
// the folder, its registrations and the state database are proven to
// describe the same root. Here: the root certificate of every binding the
// database retains, opening and re-proving the root folder against it,
// proving an earlier root folder gone, matching the user's registrations
// with the certificates, and the step-by-step retirement of the shell and
// Cloud Files registrations, each removal proven by a fresh read and every
// step behind a continue check. A stopped retirement resumes: each step
// first looks at what is still there. Runs on the caller's thread, which
// has joined the multithreaded apartment for the storage-provider calls.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "shell_registration/sync_root_id.h"
#include "shell_registration/sync_root_port.h"
#include "shell_ui/registration_capture.h"
#include "store/root_switch_store/registry_document.h"
#include "raw/file_identity.h"

namespace velmora::windows {

struct RootCertificate {
  std::string canonical_path;
  core::PlatformKey directory_identity;
  RegistrationTag registration_tag{};
  core::Digest32 certificate_digest{};
  bool retired = false;
  bool has_retirement_facts = false;
  friend bool operator==(const RootCertificate&, const RootCertificate&) = default;
};

// The root folder held open after it was proven; the caller's to close.
struct OpenedRoot {
  RegistrationTag tag{};
  OwnedHandle handle;
};

enum class RootPresence : std::uint8_t { extinct = 0, present = 1 };

// Asked before each retiring step; no stops the retirement with 0x8007000D.
using ContinueCheck = std::function<bool()>;

// The registration the checked-uninstall journal recorded for the root.
using RecordedRegistration = CapturedRegistration;

// `application_directory` is where the state database lives (a path SQLite
// opens). Without the file and not required: no certificates.
std::expected<std::vector<RootCertificate>, win::HRESULT> read_state_store_root_certificates(
    const std::filesystem::path& application_directory, bool store_required);
std::expected<RootCertificate, win::HRESULT> compute_root_certificate(const core::RetainedRootBinding& binding);

std::expected<OpenedRoot, win::HRESULT> open_verified_root_folder(const RootCertificate& certificate);
std::expected<void, win::HRESULT> verify_root_folder_handle(const RegistrationTag& tag, win::HANDLE folder,
                                                            const RootCertificate& certificate);
std::expected<void, win::HRESULT> reverify_root_folder(const OpenedRoot& root, const RootCertificate& certificate);
std::expected<void, win::HRESULT> verify_root_sync_root_identity(const OpenedRoot& root,
                                                                 const RootCertificate& certificate);
// Whether the retired root's folder (`retired`) still exists on the volume of
// the current root (`current`), proven between two checks of the current one.
std::expected<RootPresence, win::HRESULT> check_physical_extinction(const OpenedRoot& root,
                                                                    const RootCertificate& current,
                                                                    const RootCertificate& retired);

std::expected<void, win::HRESULT> check_registered_tags_covered(const std::vector<RootCertificate>& certificates,
                                                                const std::vector<RegistrationTag>& tags);
std::expected<bool, win::HRESULT> has_user_sync_root_with_tag(std::string_view sid_text, const RegistrationTag& tag);
std::expected<void, win::HRESULT> check_user_sync_roots_match_certificates(
    std::string_view sid_text, const std::vector<RootCertificate>& certificates,
    const std::vector<UserSyncRootPath>& entries);

// Shell registration, then the machine key's absence, then the Cloud Files
// registration; `port` answers and removes the latter.
std::expected<void, win::HRESULT> retire_root_registrations(const OpenedRoot& root, const RootCertificate& certificate,
                                                            std::string_view sid_text,
                                                            const RecordedRegistration* recorded,
                                                            const ContinueCheck& proceed, SyncRootPort& port);

// "\\?\" form, trailing backslashes and ASCII letter case taken away: two
// paths name the same root when these are byte-equal.
std::string trim_trailing_separators(std::string_view path);

}  // namespace velmora::windows
