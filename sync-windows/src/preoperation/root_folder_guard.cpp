#include "preoperation/root_folder_guard.h"

#include <cstring>

#include "model/digest.h"
#include "path_text.h"
#include "raw/api/files.h"
#include "raw/placeholder_info.h"
#include "shell_registration/provider_identity.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr std::uint32_t retained_provider_version = 1;

bool is_folder_key(const core::PlatformKey& key) {
  return core::is_valid_platform_key(key) && core::preservation_identity_kind(key) == core::PlatformKeyKind::folder;
}

bool registered_here(SyncRootPort& port, std::string_view path, const SyncRootIdentity& identity) {
  return port.query_sync_root_info_at_path(path, provider_identity(), identity) == SyncRootRegistrationState::Ours;
}

// The folder's key and sync-root identity read through a short-lived handle
// that shares everything, so the guard's own handles do not stand in its way.
struct ObservedFacts {
  core::PlatformKey key;
  SyncRootIdentity identity{};
};

std::optional<ObservedFacts> observe_folder(std::string_view path) {
  const auto wide = utf16_from_utf8(path);
  if (!wide) return std::nullopt;
  OwnedHandle handle(win::CreateFileW(wide->c_str(), win::FILE_READ_ATTRIBUTES,
                                      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                                      win::OPEN_EXISTING,
                                      win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT |
                                          win::FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
  if (handle.get() == nullptr || handle.get() == win::INVALID_HANDLE_VALUE) return std::nullopt;
  win::FILE_ID_INFO ids{};
  win::FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!win::GetFileInformationByHandleEx(handle.get(), win::FileIdInfo, &ids, sizeof(ids)) ||
      !win::GetFileInformationByHandleEx(handle.get(), win::FileAttributeTagInfo, &tag, sizeof(tag)))
    return std::nullopt;
  auto identity = query_sync_root_identity(handle.get());
  if (!identity) return std::nullopt;
  std::array<std::uint8_t, 16> file_id{};
  std::memcpy(file_id.data(), ids.FileId.Identifier, file_id.size());
  const auto kind = (tag.FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) ? core::PlatformKeyKind::folder
                                                                          : core::PlatformKeyKind::file;
  return ObservedFacts{core::make_platform_key(kind, ids.VolumeSerialNumber, file_id), *identity};
}

// The platform marks a registered sync-root folder with its cloud reparse
// point, so a folder bound plain before it was registered cannot be opened
// plain afterwards: once it is this provider's root with the expected
// identity it is held in the registered mode, by the same key.
std::optional<BoundFolder> registered_form(std::string_view path, const core::PlatformKey& key,
                                           const SyncRootIdentity& identity) {
  return open_folder_registered(path, key, identity);
}

RootObservation answer(const RootObservationRequest& request, RootObservationStatus status,
                       std::optional<core::PlatformKey> key = std::nullopt) {
  return {request.correlation, status, key};
}

}  // namespace

SyncRootFolderGuard SyncRootFolderGuard::new_unbound(std::string path) {
  SyncRootFolderGuard guard;
  guard.path_ = std::move(path);
  guard.port_ = new_windows_sync_root_port();
  return guard;
}

std::expected<SyncRootFolderGuard, RootBindingFailure> SyncRootFolderGuard::from_prepared(
    PreparedRootBinding prepared) {
  if (auto certified = certify_prepared_root(prepared); !certified) return std::unexpected(certified.error());
  SyncRootFolderGuard guard;
  guard.path_ = std::move(prepared.path);
  guard.root_ = std::move(prepared.root);
  guard.ancestors_ = std::move(prepared.ancestors);
  guard.port_ = std::move(prepared.port);
  guard.require_empty_ = true;
  return guard;
}

std::optional<SyncRootFolderGuard> SyncRootFolderGuard::for_switch_target(std::string path,
                                                                          std::string_view root_key,
                                                                          core::RetainedRootBinding record,
                                                                          const AuthorityBindings& current) {
  if (record.phase != core::RootPlatformState::current || record.provider_version != retained_provider_version)
    return std::nullopt;
  if (record.account_binding != current.account_binding || record.environment_binding != current.environment_binding)
    return std::nullopt;
  if (core::sha256(root_key) != record.root_key_digest) return std::nullopt;
  if (path_components(record.canonical_path) != path_components(path)) return std::nullopt;
  if (record.ancestor_identities.size() > max_bound_ancestors || !is_folder_key(record.directory_identity))
    return std::nullopt;
  for (const auto& key : record.ancestor_identities) {
    if (!is_folder_key(key)) return std::nullopt;
  }
  SyncRootFolderGuard guard = new_unbound(std::move(path));
  guard.recorded_ = std::move(record);
  return guard;
}

std::expected<SyncRootFolderGuard, RootBindingFailure> SyncRootFolderGuard::for_switch_successor(
    std::string path, std::string_view root_key, const RootFolderCertificate& expected) {
  auto prepared = prepare_root_binding(path, root_key);
  if (!prepared) return std::unexpected(prepared.error());
  auto certificate = certify_prepared_root(*prepared);
  if (!certificate) return std::unexpected(certificate.error());
  if (certificate->canonical_path != expected.canonical_path ||
      certificate->directory_identity != expected.directory_identity ||
      certificate->ancestor_identities != expected.ancestor_identities)
    return std::unexpected(RootBindingFailure::identity_mismatch);
  return from_prepared(std::move(*prepared));
}

std::optional<std::vector<BoundAncestor>> SyncRootFolderGuard::bind_ancestors() const {
  std::vector<BoundAncestor> ancestors;
  for (auto above = parent_folder_path(path_); above; above = parent_folder_path(*above)) {
    if (ancestors.size() >= max_bound_ancestors) return std::nullopt;
    auto folder = open_folder_plain(*above);
    if (!folder) return std::nullopt;
    ancestors.push_back({*above, std::move(*folder)});
  }
  return ancestors;
}

bool SyncRootFolderGuard::bind(const SyncRootIdentity& identity) {
  if (require_empty_) {
    if (!root_ || !bound_folder_is_empty(*root_, path_) || !ancestors_still_bound(ancestors_)) return false;
  }
  std::optional<BoundFolder> fresh;
  if (!recorded_) {
    fresh = bind_new_root_folder(path_, *port_);
    if (!fresh && registered_here(*port_, path_, identity) && port_->query_platform_info() &&
        port_->volume_is_ntfs(path_)) {
      // Already our root: bound in the registered mode by the key it has now.
      if (auto facts = observe_folder(path_)) fresh = registered_form(path_, facts->key, identity);
    }
  } else {
    if (recorded_->registration_tag != identity || !port_->query_platform_info() || !port_->volume_is_ntfs(path_))
      return false;
    fresh = open_folder_registered(path_, recorded_->directory_identity, identity);
  }
  if (!fresh) return false;
  auto ancestors = bind_ancestors();
  if (!ancestors) return false;
  if (!recorded_) {
    fresh = confirm_root_registration(*port_, path_, identity, std::move(*fresh));
    if (!fresh) return false;
  } else {
    if (ancestors->size() != recorded_->ancestor_identities.size()) return false;
    for (std::size_t i = 0; i < ancestors->size(); ++i) {
      if ((*ancestors)[i].folder.key != recorded_->ancestor_identities[i]) return false;
    }
    if (!registered_here(*port_, path_, identity) || !fresh->still_bound(path_) || !ancestors_still_bound(*ancestors))
      return false;
  }
  root_ = std::move(fresh);  // the previous root handle closes here
  ancestors_ = std::move(*ancestors);
  return true;
}

bool SyncRootFolderGuard::holds_strictly() const {
  if (!root_ || !root_->still_bound(path_)) return false;
  if (require_empty_ && !bound_folder_is_empty(*root_, path_)) return false;
  return ancestors_still_bound(ancestors_);
}

// Registered by this provider with the expected identity, or (when allowed)
// an unregistered folder registered now and found registered afterwards.
bool SyncRootFolderGuard::register_or_confirm(const RootObservationRequest& request) {
  const ProviderIdentity identity = provider_identity();
  if (!holds_strictly() || !validate_provider_text(identity)) return false;
  const auto state = port_->query_sync_root_info_at_path(path_, identity, request.expected_identity);
  if (state == SyncRootRegistrationState::Ours) return holds_strictly();
  if (state != SyncRootRegistrationState::NotRegistered || request.forbid_registration) return false;
  if (!holds_strictly() || !port_->register_sync_root(path_, identity, request.expected_identity, 0)) return false;
  if (root_->mode == FolderBindingMode::plain) {
    auto registered = registered_form(path_, root_->key, request.expected_identity);
    if (!registered) return false;
    root_ = std::move(registered);
  }
  return holds_strictly() && registered_here(*port_, path_, request.expected_identity);
}

RootObservation SyncRootFolderGuard::observe_root(const RootObservationRequest& request) {
  observed_.reset();
  if (!root_) return answer(request, RootObservationStatus::root_unavailable);
  // From here the guard holds no root; an early failure releases only it.
  std::optional<BoundFolder> root = std::move(root_);
  root_.reset();
  if (!root->still_bound(path_) || request.kind != static_cast<std::uint8_t>(RootObservationKind::root_proof))
    return answer(request, RootObservationStatus::root_unavailable);
  root_ = std::move(root);  // the strict checks read the held root
  const bool confirmed = register_or_confirm(request);
  root = std::move(root_);
  root_.reset();
  if (!confirmed || !root->still_bound(path_)) return answer(request, RootObservationStatus::root_unavailable);
  auto facts = observe_folder(path_);
  if (!facts) {
    ancestors_.clear();
    return answer(request, RootObservationStatus::root_unavailable);
  }
  const bool proven = core::preservation_identity_kind(facts->key) == core::PlatformKeyKind::folder &&
                      facts->identity == request.expected_identity;
  if (!proven) {
    ancestors_.clear();
    return answer(request, RootObservationStatus::root_mismatch, facts->key);
  }
  observed_ = Observed{std::move(*root), std::move(ancestors_)};
  ancestors_.clear();
  return answer(request, RootObservationStatus::root_proven, facts->key);
}

std::optional<RootFolderFacts> SyncRootFolderGuard::current_facts() const {
  if (!root_ || !utf16_from_utf8(path_) || !root_->still_bound(path_) || !ancestors_still_bound(ancestors_))
    return std::nullopt;
  RootFolderFacts facts{path_, {}, root_->key};
  for (const auto& ancestor : ancestors_) facts.ancestor_keys.push_back(ancestor.folder.key);
  return facts;
}

std::optional<RootFolderFacts> RootFolderGuardPort::current_facts() const {
  std::lock_guard lock(mu_);
  return guard_.current_facts();
}

bool RootFolderGuardPort::bind(const SyncRootIdentity& identity) {
  std::lock_guard lock(mu_);
  return guard_.bind(identity);
}

RootObservation RootFolderGuardPort::observe_root(const RootObservationRequest& request) {
  std::lock_guard lock(mu_);
  return guard_.observe_root(request);
}

}  // namespace velmora::windows
