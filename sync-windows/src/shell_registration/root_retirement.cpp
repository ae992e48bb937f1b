#include "shell_registration/root_retirement.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "raw/api/files.h"
#include "raw/api/storage_provider.h"
#include "raw/owned_file_handle.h"
#include "raw/placeholder_info.h"
#include "shell_registration/provider_identity.h"
#include "shell_registration/shell_registration.h"
#include "remote_apply/registered_roots_snapshot.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr std::string_view certificate_tag = "NRF-5112/checked-uninstall-certificate/v1";
constexpr std::string_view state_store_name = "sync-state.sqlite";
constexpr win::DWORD name_surrogate_bit = 0x20000000;
constexpr win::DWORD root_open_flags =
    win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_OPEN_NO_RECALL;



struct FolderFileId {
  std::uint64_t volume_serial = 0;
  std::array<std::uint8_t, 16> file_id{};
};

// The volume serial and 128-bit file id a folder key carries, when it is a
// well-formed folder key.
std::optional<FolderFileId> folder_file_id(const core::PlatformKey& key) {
  const auto kind = core::check_platform_key(key.view());
  if (!kind || *kind != core::PlatformKeyKind::folder) return std::nullopt;
  FolderFileId id;
  for (std::size_t i = 8; i < 16; ++i) id.volume_serial = id.volume_serial << 8 | key.bytes()[i];
  std::copy(key.bytes().begin() + 16, key.bytes().end(), id.file_id.begin());
  return id;
}

// The re-check of the root folder by its file id, on the opened root's volume.
std::expected<void, win::HRESULT> recheck_by_id(const OpenedRoot& root, const RootCertificate& certificate) {
  const auto id = folder_file_id(certificate.directory_identity);
  if (!id) return invalid_data();
  const win::HRESULT hr = verify_sync_root_folder_by_id(
      root.handle.get(), id->file_id,
      ExpectedRootFolder{certificate.canonical_path, certificate.directory_identity, certificate.registration_tag});
  if (hr != win::S_OK) return std::unexpected(hr);
  return {};
}

bool shares_a_tag(const std::vector<RootCertificate>& certificates) {
  std::set<RegistrationTag> tags;
  for (const RootCertificate& c : certificates)
    if (!tags.insert(c.registration_tag).second) return true;
  return false;
}

// Yes from the continue check, or the stop every step reports.
std::expected<void, win::HRESULT> go_on(const ContinueCheck& proceed) {
  if (!proceed()) return invalid_data();
  return {};
}

std::expected<void, win::HRESULT> shell_registration_absent(const RootCertificate& certificate,
                                                            std::string_view sync_root_id) {
  auto shell = shell_registration_state_for_id(certificate.canonical_path, provider_identity(), sync_root_id,
                                               certificate.registration_tag);
  if (!shell) return std::unexpected(shell.error());
  if (*shell) return invalid_data();
  return {};
}

// Removes the shell registration once the recorded one is proven to be
// what is registered now, then proves it gone.
std::expected<void, win::HRESULT> retire_shell_registration(const OpenedRoot& root, const RootCertificate& certificate,
                                                            std::string_view sid_text, std::string_view sync_root_id,
                                                            const RecordedRegistration* recorded,
                                                            const ContinueCheck& proceed) {
  auto captured = capture_verified_registration(sync_root_id, sid_text, certificate.canonical_path);
  if (!captured) return std::unexpected(captured.error());
  // Exact here: the journal recorded the text as the registry held it.
  if (recorded == nullptr || recorded->class_id != captured->class_id ||
      !snapshot_records_equal(recorded->graph, captured->graph))
    return invalid_data();
  if (auto step = go_on(proceed); !step) return step;
  if (auto proven = verify_root_sync_root_identity(root, certificate); !proven) return proven;
  const auto id = utf16_from_utf8(sync_root_id);
  if (!id) return invalid_data();
  if (const win::HRESULT hr = win::StorageProviderSyncRootManager_Unregister(id->c_str()); hr < 0)
    return std::unexpected(hr);
  if (auto step = go_on(proceed); !step) return step;
  return shell_registration_absent(certificate, sync_root_id);
}

// Removes the Cloud Files registration when it is still ours, then proves
// it gone.
std::expected<void, win::HRESULT> retire_cloud_registration(const OpenedRoot& root, const RootCertificate& certificate,
                                                            const ContinueCheck& proceed, SyncRootPort& port) {
  const auto ask = [&] {
    return port.query_sync_root_info_at_path(certificate.canonical_path, provider_identity(),
                                             certificate.registration_tag);
  };
  const SyncRootRegistrationState state = ask();
  if (state == SyncRootRegistrationState::NotRegistered) return {};
  if (state != SyncRootRegistrationState::Ours) return invalid_data();
  if (auto step = go_on(proceed); !step) return step;
  if (auto proven = verify_root_sync_root_identity(root, certificate); !proven) return proven;
  if (ask() != SyncRootRegistrationState::Ours) return invalid_data();
  if (!port.unregister_sync_root(certificate.canonical_path)) return invalid_data();
  if (auto step = go_on(proceed); !step) return step;
  if (ask() != SyncRootRegistrationState::NotRegistered) return invalid_data();
  return {};
}

}  // namespace

std::string trim_trailing_separators(std::string_view path) {
  std::string out = strip_verbatim_prefix(path);
  while (!out.empty() && out.back() == '\\') out.pop_back();
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<RootCertificate, win::HRESULT> compute_root_certificate(const core::RetainedRootBinding& binding) {
  const bool retired = binding.phase == core::RootPlatformState::retired;
  if (retired && !binding.retirement_receipt) return invalid_data();
  // Digest framing: tag and a zero byte; the path with a big-endian 64-bit
  // length; the four 32-byte identities; the tag; the version big-endian;
  // a presence byte and the receipt.
  core::Sha256Writer digest;
  digest.tag(certificate_tag).zero().framed_be(std::string_view(binding.canonical_path));
  digest.bytes(binding.directory_identity.bytes()).bytes(binding.account_binding).bytes(binding.environment_binding);
  digest.bytes(binding.root_key_digest).bytes(binding.registration_tag).u32_be(binding.provider_version);
  if (binding.retirement_receipt)
    digest.u8(1).bytes(*binding.retirement_receipt);
  else
    digest.u8(0);
  RootCertificate certificate;
  certificate.canonical_path = binding.canonical_path;
  certificate.directory_identity = binding.directory_identity;
  certificate.registration_tag = binding.registration_tag;
  certificate.certificate_digest = digest.finish();
  certificate.retired = retired;
  certificate.has_retirement_facts = binding.retirement_facts.has_value();
  return certificate;
}

std::expected<std::vector<RootCertificate>, win::HRESULT> read_state_store_root_certificates(
    const std::filesystem::path& application_directory, bool store_required) {
  const std::filesystem::path path = application_directory / state_store_name;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    if (!store_required && status.type() == std::filesystem::file_type::not_found)
      return std::vector<RootCertificate>{};
    return invalid_data();
  }
  // A link (a name surrogate on Windows) or a folder is never the store.
  if (status.type() == std::filesystem::file_type::directory || status.type() == std::filesystem::file_type::symlink)
    return invalid_data();
  auto bindings = read_retained_root_bindings(path);
  if (!bindings) return std::unexpected(bindings.error());
  std::vector<RootCertificate> certificates;
  for (const core::RetainedRootBinding& binding : *bindings) {
    auto certificate = compute_root_certificate(binding);
    if (!certificate) return std::unexpected(certificate.error());
    certificates.push_back(std::move(*certificate));
  }
  return certificates;
}

std::expected<OpenedRoot, win::HRESULT> open_verified_root_folder(const RootCertificate& certificate) {
  const auto path = utf16_from_utf8(certificate.canonical_path);
  if (!path) return invalid_data();
  OpenedRoot root;
  root.tag = certificate.registration_tag;
  root.handle = OwnedHandle(win::CreateFileW(path->c_str(), win::FILE_READ_DATA | win::FILE_READ_ATTRIBUTES,
                                             win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_EXISTING,
                                             root_open_flags, nullptr));
  if (!win::usable_handle(root.handle.get())) {
    root.handle = OwnedHandle();
    return invalid_data();
  }
  // On failure `root` goes out of scope and closes the handle.
  if (auto verified = verify_root_folder_handle(root.tag, root.handle.get(), certificate); !verified)
    return std::unexpected(verified.error());
  return root;
}

std::expected<void, win::HRESULT> verify_root_folder_handle(const RegistrationTag& tag, win::HANDLE folder,
                                                            const RootCertificate& certificate) {
  win::FILE_ATTRIBUTE_TAG_INFO attributes{};
  if (win::GetFileInformationByHandleEx(folder, win::FileAttributeTagInfo, &attributes, sizeof attributes) ==
      win::FALSE)
    return invalid_data();
  if ((attributes.FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) == 0 || tag != certificate.registration_tag)
    return invalid_data();
  win::FILE_ID_INFO ids{};
  if (win::GetFileInformationByHandleEx(folder, win::FileIdInfo, &ids, sizeof ids) == win::FALSE)
    return std::unexpected(hresult_of_code(static_cast<win::LONG>(win::GetLastError())));
  std::array<std::uint8_t, 16> file_id{};
  std::memcpy(file_id.data(), ids.FileId.Identifier, file_id.size());
  if (core::make_platform_key(core::PlatformKeyKind::folder, ids.VolumeSerialNumber, file_id) !=
      certificate.directory_identity)
    return invalid_data();
  auto final_path = final_path_text_of_handle(folder);
  if (!final_path) return std::unexpected(final_path.error());
  if (trim_trailing_separators(*final_path) != trim_trailing_separators(certificate.canonical_path))
    return invalid_data();
  const auto identity = query_sync_root_identity(folder);
  if ((attributes.FileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const auto state = placeholder_state_from_attributes(attributes.FileAttributes, attributes.ReparseTag);
    if (!state ||
        (*state & (win::CF_PLACEHOLDER_STATE_PLACEHOLDER | win::CF_PLACEHOLDER_STATE_SYNC_ROOT)) == 0 ||
        !identity || *identity != tag)
      return invalid_data();
  } else if (identity && *identity != tag) {
    // A folder that is no reparse point may answer no identity at all.
    return invalid_data();
  }
  return {};
}

std::expected<void, win::HRESULT> reverify_root_folder(const OpenedRoot& root, const RootCertificate& certificate) {
  return verify_root_folder_handle(root.tag, root.handle.get(), certificate);
}

std::expected<void, win::HRESULT> verify_root_sync_root_identity(const OpenedRoot& root,
                                                                 const RootCertificate& certificate) {
  if (auto verified = reverify_root_folder(root, certificate); !verified) return verified;
  const auto identity = query_sync_root_identity(root.handle.get());
  if (!identity || *identity != certificate.registration_tag) return invalid_data();
  return {};
}

std::expected<RootPresence, win::HRESULT> check_physical_extinction(const OpenedRoot& root,
                                                                    const RootCertificate& current,
                                                                    const RootCertificate& retired) {
  const auto here = folder_file_id(current.directory_identity);
  const auto gone = folder_file_id(retired.directory_identity);
  if (!here || !gone || !retired.retired || here->volume_serial != gone->volume_serial) return invalid_data();
  const auto prove_current = [&]() -> std::expected<void, win::HRESULT> {
    if (auto verified = verify_root_folder_handle(root.tag, root.handle.get(), current); !verified) return verified;
    return recheck_by_id(root, current);
  };
  if (auto proven = prove_current(); !proven) return std::unexpected(proven.error());

  win::FILE_ID_DESCRIPTOR descriptor{};
  descriptor.dwSize = sizeof(descriptor);
  descriptor.Type = win::ExtendedFileIdType;
  std::memcpy(descriptor.u.ExtendedFileId.Identifier, gone->file_id.data(), gone->file_id.size());
  const win::HANDLE opened = win::OpenFileById(root.handle.get(), &descriptor, win::FILE_READ_ATTRIBUTES,
                                               win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                               nullptr, root_open_flags);
  RootPresence presence = RootPresence::present;
  if (win::usable_handle(opened)) {
    OwnedHandle closing(opened);
  } else {
    const win::HRESULT hr = hresult_of_code(static_cast<win::LONG>(win::GetLastError()));
    if (hr != hresult_of_code(static_cast<win::LONG>(win::ERROR_FILE_NOT_FOUND)) &&
        hr != hresult_of_code(static_cast<win::LONG>(win::ERROR_PATH_NOT_FOUND)) &&
        hr != hresult_of_code(static_cast<win::LONG>(win::ERROR_INVALID_PARAMETER)))
      return invalid_data();
    presence = RootPresence::extinct;
  }
  if (auto proven = prove_current(); !proven) return std::unexpected(proven.error());
  return presence;
}

std::expected<void, win::HRESULT> check_registered_tags_covered(const std::vector<RootCertificate>& certificates,
                                                                const std::vector<RegistrationTag>& tags) {
  if (shares_a_tag(certificates)) return invalid_data();
  if (std::set<RegistrationTag>(tags.begin(), tags.end()).size() != tags.size()) return invalid_data();
  for (const RegistrationTag& tag : tags) {
    const bool covered = std::any_of(certificates.begin(), certificates.end(),
                                     [&](const RootCertificate& c) { return c.registration_tag == tag; });
    if (!covered) return invalid_data();
  }
  return {};
}

std::expected<bool, win::HRESULT> has_user_sync_root_with_tag(std::string_view sid_text, const RegistrationTag& tag) {
  auto entries = list_user_sync_root_paths(sid_text);
  if (!entries) return std::unexpected(entries.error());
  return std::any_of(entries->begin(), entries->end(), [&](const UserSyncRootPath& e) { return e.tag == tag; });
}

std::expected<void, win::HRESULT> check_user_sync_roots_match_certificates(
    std::string_view sid_text, const std::vector<RootCertificate>& certificates,
    const std::vector<UserSyncRootPath>& entries) {
  if (shares_a_tag(certificates)) return invalid_data();
  for (const UserSyncRootPath& entry : entries) {
    const auto certificate = std::find_if(certificates.begin(), certificates.end(),
                                          [&](const RootCertificate& c) { return c.registration_tag == entry.tag; });
    if (certificate == certificates.end() ||
        trim_trailing_separators(entry.folder_path) != trim_trailing_separators(certificate->canonical_path))
      return invalid_data();
    // The id the platform receives (UTF-16) must read back as the id text.
    const std::string id = format_sync_root_id(sid_text, entry.tag);
    const auto wide = utf16_from_utf8(id);
    if (!wide || utf8_from_utf16(*wide) != id) return invalid_data();
  }
  return {};
}

std::expected<void, win::HRESULT> retire_root_registrations(const OpenedRoot& root, const RootCertificate& certificate,
                                                            std::string_view sid_text,
                                                            const RecordedRegistration* recorded,
                                                            const ContinueCheck& proceed, SyncRootPort& port) {
  if (auto step = go_on(proceed); !step) return step;
  if (auto verified = verify_root_folder_handle(root.tag, root.handle.get(), certificate); !verified) return verified;
  const RegistrationTag& tag = certificate.registration_tag;
  const std::string id = format_sync_root_id(sid_text, tag);
  auto managed = has_user_sync_root_with_tag(sid_text, tag);
  if (!managed) return std::unexpected(managed.error());
  auto shell = shell_registration_state_for_id(certificate.canonical_path, provider_identity(), id, tag);
  if (!shell) return std::unexpected(shell.error());
  // The manager key and the shell registration come and go together; one
  // without the other is nothing this system left.
  if (*managed != *shell) return invalid_data();
  if (*shell) {
    if (auto retired = retire_shell_registration(root, certificate, sid_text, id, recorded, proceed); !retired)
      return retired;
  }
  if (auto absent = check_machine_sync_root_key_absent(tag); !absent) return absent;
  if (auto cloud = retire_cloud_registration(root, certificate, proceed, port); !cloud) return cloud;
  if (auto absent = check_machine_sync_root_key_absent(tag); !absent) return absent;
  if (auto step = go_on(proceed); !step) return step;
  return shell_registration_absent(certificate, id);
}

}  // namespace velmora::windows
