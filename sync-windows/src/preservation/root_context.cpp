#include "preservation/root_context.h"

#include "raw/api/files.h"
#include "raw/api/native.h"

namespace velmora::windows {

namespace {

using namespace preservation_code;

struct SplitRoot {
  std::string parent;
  std::string name;
};

// "C:\A\Sync" gives "C:\A" and "Sync"; a volume root has no parent.
std::optional<SplitRoot> split_root_path(std::string_view path) {
  const auto at = path.find_last_of("\\/");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string parent(path.substr(0, at));
  std::string name(path.substr(at + 1));
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (parent.back() == ':') parent.push_back('\\');
  return SplitRoot{std::move(parent), std::move(name)};
}

bool same_place(const IdAndCreation& a, const IdAndCreation& b) {
  return a.created == b.created && a.id.volume_serial == b.id.volume_serial && a.id.file_id == b.id.file_id;
}

core::PlatformKey folder_key_of(const IdAndCreation& facts) {
  return core::make_platform_key(core::PlatformKeyKind::folder, facts.id.volume_serial, facts.id.file_id);
}

std::uint8_t check_expected_root(win::HANDLE root, const IdAndCreation& facts, const RootBinding& binding,
                                 const ExpectedRootFacts& expected) {
  if (folder_key_of(facts) != expected.key || facts.created != expected.created || binding.identity != expected.identity)
    return stale_action;
  const auto registered = is_registered_sync_root_folder(root, binding);
  if (!registered) return registered.error();
  return *registered ? success : stale_action;
}

// One component below `folder`, which must be a plain folder.
std::expected<OwnedHandle, std::uint8_t> walk_component(win::HANDLE folder, std::string_view name) {
  if (!is_valid_component(name)) return std::unexpected(verification_failed);
  auto opened = nt_create_relative(folder, name, win::FILE_OPEN,
                                   win::FILE_DIRECTORY_FILE | win::FILE_SYNCHRONOUS_IO_NONALERT |
                                       win::FILE_OPEN_REPARSE_POINT,
                                   win::SYNCHRONIZE | win::FILE_ADD_FILE | win::FILE_READ_ATTRIBUTES,
                                   win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, 0);
  if (!opened)
    return std::unexpected(opened.error() == win::STATUS_OBJECT_NAME_NOT_FOUND ? recovery_area_unavailable
                                                                                : access_or_space_unavailable);
  const auto plain = is_plain_folder(opened->get());
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return std::unexpected(recovery_area_unavailable);
  return std::move(*opened);
}

std::expected<OwnedHandle, std::uint8_t> open_folder_by_key(win::HANDLE root, const RecordedFolderKey& folder) {
  const auto kind = core::check_platform_key(folder.key.view());
  if (!kind || *kind != core::PlatformKeyKind::folder) return std::unexpected(stale_action);
  std::array<std::uint8_t, 16> file_id{};
  std::copy(folder.key.bytes().begin() + 16, folder.key.bytes().end(), file_id.begin());
  auto opened = open_by_extended_id(root, file_id);
  if (!opened) return opened;
  const auto key = platform_key_of_handle(opened->get());
  const auto plain = is_plain_folder(opened->get());
  if (!key || *key != folder.key || !plain || !*plain) return std::unexpected(recovery_area_unavailable);
  const auto identity = query_placeholder_identity(opened->get());
  if (!identity || !std::equal(identity->begin(), identity->end(), folder.placeholder_identity.begin(),
                               folder.placeholder_identity.end()))
    return std::unexpected(recovery_area_unavailable);
  return opened;
}

std::expected<OwnedHandle, std::uint8_t> open_folder_by_path(const PreservationRoot& context, win::HANDLE root,
                                                             const RecordedFolderPath& folder) {
  std::optional<OwnedHandle> current;
  std::string_view rest = folder.relative;
  while (!rest.empty()) {
    const auto at = rest.find_first_of("\\/");
    const std::string_view name = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    if (name.empty()) continue;
    auto next = walk_component(current ? current->get() : root, name);
    if (!next) return next;
    current = std::move(*next);
  }
  if (!current) {
    // A handle of its own on the root itself.
    auto reopened = open_by_extended_id(root, context.root.id.file_id);
    if (!reopened) return reopened;
    current = std::move(*reopened);
  }
  const auto identity = query_sync_root_identity(current->get());
  if (!identity || *identity != context.binding.identity) return std::unexpected(recovery_area_unavailable);
  return std::move(*current);
}

}  // namespace

std::expected<PreservationRoot, std::uint8_t> build_preservation_root(std::string_view root_path,
                                                                      const RootBinding& binding,
                                                                      const std::optional<ExpectedRootFacts>& expected) {
  auto split = split_root_path(root_path);
  if (!split) return std::unexpected(recovery_area_unavailable);
  auto root = open_handle_for_identity(root_path);
  if (!root) return std::unexpected(root.error());
  auto parent = open_handle_for_identity(split->parent);
  if (!parent) return std::unexpected(parent.error());
  const auto root_facts = query_id_and_creation(root->get());
  if (!root_facts) return std::unexpected(root_facts.error());
  const auto parent_facts = query_id_and_creation(parent->get());
  if (!parent_facts) return std::unexpected(parent_facts.error());
  const auto parent_plain = is_plain_folder(parent->get());
  if (!parent_plain) return std::unexpected(parent_plain.error());
  if (!*parent_plain || parent_facts->id.volume_serial != root_facts->id.volume_serial)
    return std::unexpected(recovery_area_unavailable);
  if (expected) {
    if (const auto code = check_expected_root(root->get(), *root_facts, binding, *expected); code != success)
      return std::unexpected(code);
  } else {
    const auto plain = is_plain_folder(root->get());
    if (!plain) return std::unexpected(plain.error());
    if (!*plain) return std::unexpected(recovery_area_unavailable);
  }
  return PreservationRoot{std::string(root_path), std::move(split->parent), std::move(split->name), binding,
                          *root_facts, *parent_facts};
}

std::expected<bool, std::uint8_t> is_registered_sync_root_folder(win::HANDLE handle, const RootBinding& binding) {
  win::FILE_ATTRIBUTE_TAG_INFO tag{};
  if (win::GetFileInformationByHandleEx(handle, win::FileAttributeTagInfo, &tag, sizeof(tag)) == win::FALSE)
    return std::unexpected(recovery_area_unavailable);
  const bool folder = (tag.FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool reparse = (tag.FileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (binding.registration_value == 0) return folder && !reparse;
  bool placeholder_ok = true;
  if (reparse) {
    const auto state = placeholder_state_from_attributes(tag.FileAttributes, tag.ReparseTag);
    if (!state) return std::unexpected(recovery_area_unavailable);
    constexpr std::uint32_t invalid_state = 0xFFFFFFFFu;
    placeholder_ok = *state != invalid_state && (*state & 0x3u) != 0;
  }
  const auto identity = query_sync_root_identity(handle);
  if (!identity) return std::unexpected(recovery_area_unavailable);
  return folder && placeholder_ok && *identity == binding.identity;
}

std::uint8_t verify_sync_root_handle(const PreservationRoot& root, win::HANDLE handle) {
  const auto facts = query_id_and_creation(handle);
  if (!facts) return facts.error();
  if (!same_place(*facts, root.root)) return stale_action;
  const auto registered = is_registered_sync_root_folder(handle, root.binding);
  if (!registered) return registered.error();
  return *registered ? success : stale_action;
}

std::uint8_t verify_recovery_parent_handle(const PreservationRoot& root, win::HANDLE handle) {
  const auto facts = query_id_and_creation(handle);
  if (!facts) return facts.error();
  if (!same_place(*facts, root.parent)) return stale_action;
  const auto plain = is_plain_folder(handle);
  if (!plain) return plain.error();
  return *plain ? success : stale_action;
}

std::expected<OwnedHandle, std::uint8_t> open_recorded_destination_folder(const PreservationRoot& root,
                                                                          const DestinationFolderReference& folder,
                                                                          const RootBinding& binding) {
  if (binding != root.binding) return std::unexpected(stale_action);
  if (const auto* by_key = std::get_if<RecordedFolderKey>(&folder)) {
    // A key that cannot name a folder is refused before anything is opened.
    const auto kind = core::check_platform_key(by_key->key.view());
    if (!kind || *kind != core::PlatformKeyKind::folder) return std::unexpected(stale_action);
  }
  auto opened_root = open_handle_for_identity(root.root_path);
  if (!opened_root) return std::unexpected(opened_root.error());
  if (const auto code = verify_sync_root_handle(root, opened_root->get()); code != success)
    return std::unexpected(code);
  if (const auto* by_key = std::get_if<RecordedFolderKey>(&folder)) return open_folder_by_key(opened_root->get(), *by_key);
  return open_folder_by_path(root, opened_root->get(), std::get<RecordedFolderPath>(folder));
}

}  // namespace velmora::windows
