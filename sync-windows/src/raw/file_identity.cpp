#include "raw/file_identity.h"

#include <cstring>

#include "path_text.h"
#include "raw/api/cloud_files.h"
#include "raw/api/files.h"
#include "raw/cloud_filter_table.h"
#include "raw/placeholder_info.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr win::DWORD always_flags =
    win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_ATTRIBUTE_NORMAL;
constexpr win::HRESULT sharing_violation = static_cast<win::HRESULT>(0x80070020u);

template <class T>
bool information(win::HANDLE handle, win::FILE_INFO_BY_HANDLE_CLASS cls, T& out) {
  return win::GetFileInformationByHandleEx(handle, cls, &out, sizeof(T)) != win::FALSE;
}

std::optional<std::uint64_t> journal_id(win::HANDLE volume) {
  win::USN_JOURNAL_DATA_V2 data{};
  win::DWORD returned = 0;
  if (win::DeviceIoControl(volume, win::FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof(data), &returned, nullptr) ==
      win::FALSE)
    return std::nullopt;
  if ((returned != 56 && returned != 64 && returned != 80) || data.UsnJournalID == 0) return std::nullopt;
  return data.UsnJournalID;
}

template <class T>
T read_at(const std::uint8_t* bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

// The USN of a record that names exactly this file; nothing otherwise.
std::optional<std::int64_t> usn_of_record(const std::uint8_t* reply, std::size_t size,
                                          const std::array<std::uint8_t, 16>& file_id) {
  if (size < 8 || size > 65536) return std::nullopt;
  const auto length = read_at<std::uint32_t>(reply, 0);
  const auto major = read_at<std::uint16_t>(reply, 4);
  if (length != size || length % 8 != 0 || read_at<std::uint16_t>(reply, 6) != 0) return std::nullopt;
  std::size_t fixed = 0;
  std::size_t usn_at = 0;
  if (major == 2) {
    fixed = 60, usn_at = 24;
    if (size < fixed) return std::nullopt;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, file_id.data(), 8);
    std::memcpy(&high, file_id.data() + 8, 8);
    if (read_at<std::uint64_t>(reply, 8) != low || high != 0) return std::nullopt;
  } else if (major == 3) {
    fixed = 76, usn_at = 40;
    if (size < fixed) return std::nullopt;
    if (std::memcmp(reply + 8, file_id.data(), 16) != 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const auto name_length = read_at<std::uint16_t>(reply, fixed - 4);
  const auto name_offset = read_at<std::uint16_t>(reply, fixed - 2);
  if (name_offset < fixed || std::size_t{name_offset} + name_length > size || name_length % 2 != 0) return std::nullopt;
  const auto usn = read_at<std::int64_t>(reply, usn_at);
  if (usn < 0) return std::nullopt;
  return usn;
}

std::optional<std::uint32_t> accepted_state(std::uint32_t attributes, std::uint32_t tag, bool expect_inside_root,
                                            IdentityFailure& failure) {
  const auto state = placeholder_state_from_attributes(attributes, tag);
  if (!state) {
    failure = IdentityFailure::unsupported;
    return std::nullopt;
  }
  const bool sync_root = (*state & win::CF_PLACEHOLDER_STATE_SYNC_ROOT) != 0;
  const bool accepted = *state >= 1 && *state <= 63 && (*state & win::CF_PLACEHOLDER_STATE_PLACEHOLDER) != 0 &&
                        ((*state & win::CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK) == 0 ||
                         (*state & win::CF_PLACEHOLDER_STATE_PARTIAL) != 0) &&
                        sync_root != expect_inside_root;
  if (!accepted) {
    failure = IdentityFailure::reparse;
    return std::nullopt;
  }
  return *state;
}

}  // namespace

std::string_view category_word(IdentityFailure failure) noexcept {
  switch (failure) {
    case IdentityFailure::invalid_relative_path:
      return "invalid_relative_path";
    case IdentityFailure::access_denied:
    case IdentityFailure::in_use:
      return "access_denied";
    case IdentityFailure::disappeared:
      return "disappeared";
    case IdentityFailure::unsupported:
      return "unsupported";
    case IdentityFailure::reparse:
      return "reparse";
    case IdentityFailure::ambiguous_hardlink:
      return "ambiguous_hardlink";
    case IdentityFailure::containment:
      return "containment";
    case IdentityFailure::mismatch:
      return "mismatch";
  }
  return "unsupported";
}

IdentityFailure identity_failure_of_hresult(win::HRESULT result) noexcept {
  switch (static_cast<std::uint32_t>(result)) {
    case 0x80070002u:
    case 0x80070003u:
      return IdentityFailure::disappeared;
    case 0x80070005u:
      return IdentityFailure::access_denied;
    default:
      return IdentityFailure::unsupported;
  }
}

void OwnedHandle::reset() {
  if (handle_ != nullptr && handle_ != win::INVALID_HANDLE_VALUE) close_handle(handle_);
  handle_ = nullptr;
}

void close_handle(win::HANDLE handle) {
  if (win::CloseHandle(handle) == win::FALSE) (void)win::GetLastError();
}

void close_handle_if_owned(bool owned, win::HANDLE handle) {
  if (owned) close_handle(handle);
}

std::expected<OwnedHandle, IdentityFailure> open_path_for_identity(std::string_view path, OpenOptions options) {
  // A path with a NUL would be cut short by the platform: refused instead.
  auto wide = utf16_from_utf8(path);
  if (!wide || wide->find(u'\0') != std::u16string::npos) return std::unexpected(IdentityFailure::invalid_relative_path);
  win::ACCESS_MASK access = win::FILE_READ_ATTRIBUTES;
  if (options.exclusive_delete) access |= win::DELETE;
  if (options.read_data) access |= win::GENERIC_READ;
  win::DWORD share = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
  if (options.exclusive_delete)
    share = 0;
  else if (options.deny_delete_sharing)
    share = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
  win::DWORD flags = always_flags;
  if (options.no_recall) flags |= win::FILE_FLAG_OPEN_NO_RECALL;
  if (options.read_data) flags |= win::FILE_FLAG_OVERLAPPED | win::FILE_FLAG_OPEN_NO_RECALL;
  const win::HANDLE handle = win::CreateFileW(wide->c_str(), access, share, nullptr, win::OPEN_EXISTING, flags, nullptr);
  if (handle == nullptr || handle == win::INVALID_HANDLE_VALUE) {
    const win::HRESULT result = win::HRESULT_FROM_WIN32(win::GetLastError());
    if (options.exclusive_delete && result == sharing_violation) return std::unexpected(IdentityFailure::in_use);
    return std::unexpected(identity_failure_of_hresult(result));
  }
  return OwnedHandle(handle);
}

std::expected<OwnedHandle, IdentityFailure> open_path_for_identity_default(std::string_view path, bool read_data) {
  return open_path_for_identity(path, OpenOptions{.read_data = read_data});
}

std::expected<OwnedHandle, IdentityFailure> open_path_for_identity_with(std::string_view path, bool read_data,
                                                                         bool no_recall, bool deny_delete_sharing) {
  return open_path_for_identity(
      path, OpenOptions{.read_data = read_data, .no_recall = no_recall, .deny_delete_sharing = deny_delete_sharing});
}

std::expected<FileIdentity, IdentityFailure> query_file_identity(win::HANDLE handle, bool expect_inside_root,
                                                                 bool with_usn, win::HANDLE volume_handle,
                                                                 bool allow_delete_pending) {
  win::FILE_ID_INFO ids{};
  win::FILE_ATTRIBUTE_TAG_INFO tag{};
  win::FILE_STANDARD_INFO standard{};
  win::FILE_BASIC_INFO basic{};
  if (!information(handle, win::FileIdInfo, ids) || !information(handle, win::FileAttributeTagInfo, tag) ||
      !information(handle, win::FileStandardInfo, standard) || !information(handle, win::FileBasicInfo, basic))
    return std::unexpected(IdentityFailure::unsupported);
  const bool is_reparse = (tag.FileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (is_reparse != (tag.ReparseTag != 0)) return std::unexpected(IdentityFailure::unsupported);

  std::optional<std::uint32_t> state;
  if (is_reparse) {
    IdentityFailure failure = IdentityFailure::reparse;
    state = accepted_state(tag.FileAttributes, tag.ReparseTag, expect_inside_root, failure);
    if (!state) return std::unexpected(failure);
  }

  const bool directory = (tag.FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (directory != (standard.Directory != 0)) return std::unexpected(IdentityFailure::unsupported);
  if (!directory) {
    if (standard.NumberOfLinks > 1) return std::unexpected(IdentityFailure::ambiguous_hardlink);
    if (standard.NumberOfLinks == 0 && !(allow_delete_pending && standard.DeletePending != 0))
      return std::unexpected(IdentityFailure::unsupported);
  }

  FileIdentity identity;
  const auto info = query_placeholder_info(handle);
  if (info) {
    if (info->in_sync_state > 1) return std::unexpected(IdentityFailure::unsupported);
    PlaceholderFacts facts;
    facts.in_sync = info->in_sync_state == 1;
    if (info->validated_size >= 0) facts.validated_size = info->validated_size;
    if (info->modified_size >= 0) facts.modified_size = info->modified_size;
    if (info->on_disk_size >= 0) facts.on_disk_size = info->on_disk_size;
    if (is_reparse) {
      facts.reparse_tag = tag.ReparseTag;
      facts.placeholder_state = state;
    }
    identity.placeholder = facts;
  } else if (is_reparse) {
    PlaceholderFacts facts;
    facts.reparse_tag = tag.ReparseTag;
    facts.placeholder_state = state;
    facts.in_sync = (*state & win::CF_PLACEHOLDER_STATE_IN_SYNC) != 0;
    identity.placeholder = facts;
  }

  if (basic.CreationTime.QuadPart < 0 || basic.LastWriteTime.QuadPart < 0 || standard.EndOfFile.QuadPart < 0)
    return std::unexpected(IdentityFailure::unsupported);
  std::array<std::uint8_t, 16> file_id{};
  std::memcpy(file_id.data(), ids.FileId.Identifier, file_id.size());
  if (with_usn) identity.usn = query_usn_facts(volume_handle, handle, file_id);
  identity.key = core::make_platform_key(directory ? core::PlatformKeyKind::folder : core::PlatformKeyKind::file,
                                         ids.VolumeSerialNumber, file_id);
  identity.created = basic.CreationTime.QuadPart;
  identity.modified = basic.LastWriteTime.QuadPart;
  identity.size = standard.EndOfFile.QuadPart;
  identity.stable_parent_key = identity.key;
  identity.stable_parent_created = identity.created;
  identity.stable_parent_is_directory = true;
  return identity;
}

std::expected<FileIdentity, IdentityFailure> query_file_identity_default(win::HANDLE handle, bool expect_inside_root,
                                                                         bool with_usn, win::HANDLE volume_handle) {
  return query_file_identity(handle, expect_inside_root, with_usn, volume_handle, false);
}

std::optional<UsnFacts> query_usn_facts(win::HANDLE volume_handle, win::HANDLE file_handle,
                                        const std::array<std::uint8_t, 16>& file_id) {
  const auto first = journal_id(volume_handle);
  if (!first) return std::nullopt;
  std::vector<std::uint64_t> buffer(65536 / 8, 0);
  win::READ_FILE_USN_DATA input{2, 3};
  win::DWORD returned = 0;
  if (win::DeviceIoControl(file_handle, win::FSCTL_READ_FILE_USN_DATA, &input, sizeof(input), buffer.data(), 65536,
                           &returned, nullptr) == win::FALSE)
    return std::nullopt;
  const auto usn = usn_of_record(reinterpret_cast<const std::uint8_t*>(buffer.data()), returned, file_id);
  if (!usn) return std::nullopt;
  const auto second = journal_id(volume_handle);
  if (!second || *second != *first) return std::nullopt;
  UsnFacts facts;
  for (std::size_t i = 0; i < 8; ++i) facts.journal_id[i] = static_cast<std::uint8_t>(*first >> (56 - 8 * i));
  facts.usn = *usn;
  return facts;
}

std::optional<PathComponentList> final_path_of_handle(win::HANDLE handle) {
  std::u16string buffer(1024, u'\0');
  const win::DWORD count = win::GetFinalPathNameByHandleW(handle, buffer.data(), 1024, 0);
  if (count == 0 || count > 1023) return std::nullopt;
  const std::string text = utf8_from_utf16_lossy(std::u16string_view(buffer.data(), count));
  std::vector<std::string> pieces = split_at_backslashes(std::string_view(text));
  // "\\?\C:\a" splits into "", "", "?", "C:", "a"; "\\?\UNC\srv\share\a" has three more prefix pieces.
  std::size_t prefix = 0;
  if (pieces.size() >= 4 && pieces[0].empty() && pieces[1].empty() && pieces[2] == "?")
    prefix = equal_ignoring_ascii_case(std::string_view(pieces[3]), std::string_view("UNC")) ? 6 : 4;
  if (prefix == 0 || pieces.size() < prefix) return std::nullopt;
  PathComponentList components;
  std::string head;
  for (std::size_t i = 0; i < prefix; ++i) head += (i ? "\\" : "") + pieces[i];
  components.push_back(std::move(head));
  for (std::size_t i = prefix; i < pieces.size(); ++i) {
    if (pieces[i].empty() || pieces[i] == "." || pieces[i] == "..") {
      if (i + 1 == pieces.size() && pieces[i].empty()) break;  // the root separator
      return std::nullopt;
    }
    components.push_back(std::move(pieces[i]));
  }
  return components;
}

bool components_equal(const PathComponentList& a, const PathComponentList& b) { return a == b; }

bool components_start_with(const PathComponentList& prefix, const PathComponentList& path) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (!equal_ignoring_ascii_case(std::string_view(prefix[i]), std::string_view(path[i]))) return false;
  return true;
}

bool components_direct_child(const PathComponentList& parent, const PathComponentList& path) {
  return path.size() == parent.size() + 1 && components_start_with(parent, path);
}

std::optional<RootAnchor> inspect_path_identity(std::string_view path, bool no_recall) {
  if (path.empty()) return std::nullopt;
  auto handle = no_recall ? open_path_for_identity_with(path, false, true, false)
                          : open_path_for_identity_default(path, false);
  if (!handle) return std::nullopt;
  const auto identity = query_file_identity_default(handle->get(), false, false, nullptr);
  if (!identity) return std::nullopt;
  auto components = final_path_of_handle(handle->get());
  if (!components) return std::nullopt;
  return RootAnchor{identity->placeholder, std::move(*components), std::move(*handle), identity->key, identity->created,
                    std::string(path)};
}

std::optional<RootAnchor> open_root_anchor(std::string_view path) { return inspect_path_identity(path, true); }

std::optional<FileIdentity> find_identity_by_key(const std::function<std::optional<FileIdentity>()>& next,
                                                 std::optional<FileIdentity>& held, const core::PlatformKey& key,
                                                 std::int64_t created) {
  if (held) {
    auto candidate = std::move(held);
    held.reset();
    if (candidate->key == key && candidate->created == created) return candidate;
  }
  while (auto candidate = next()) {
    if (candidate->key == key && candidate->created == created) return candidate;
  }
  return std::nullopt;
}

bool ProviderBinding::matches_identity(std::uint64_t root_file_id, std::string_view text) const {
  if (text != recorded_text) return false;
  const auto kind = core::check_platform_key(root_key.view());
  if (!kind || *kind != core::PlatformKeyKind::folder) return false;
  // Bytes 16 to 23 of the key: the low half of the 128-bit file id.
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < 8; ++i) low |= static_cast<std::uint64_t>(root_key.view()[16 + i]) << (8 * i);
  return low == root_file_id;
}

}  // namespace velmora::windows
