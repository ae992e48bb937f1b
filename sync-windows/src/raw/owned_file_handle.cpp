#include "raw/owned_file_handle.h"

#include <cstring>
#include <limits>

#include "raw/api/cloud_files.h"
#include "raw/api/files.h"
#include "raw/file_identity.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr std::int64_t unix_epoch_filetime = 116444736000000000;
constexpr std::size_t identity_max = 4096;

bool identity_length_ok(std::size_t length) { return length >= 1 && length <= identity_max; }

std::expected<std::optional<PlaceholderMetadata>, FileHandleError> stamp_metadata(std::optional<ModifiedStamp> stamp) {
  if (!stamp) return std::optional<PlaceholderMetadata>{};
  const auto time = filetime_from_unix_ms(stamp->unix_ms);
  if (!time || stamp->size < 0) return std::unexpected(FileHandleError::invalid());
  PlaceholderMetadata metadata;
  metadata.last_write = *time;
  metadata.change = *time;
  metadata.size = stamp->size;
  return std::optional<PlaceholderMetadata>{metadata};
}

std::optional<std::u16string> terminated(std::u16string_view path) {
  if (path.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  std::u16string out(path);
  out.push_back(u'\0');
  return out;
}

}  // namespace

std::optional<std::int64_t> filetime_from_unix_ms(std::int64_t unix_ms) {
  std::int64_t scaled = 0;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(unix_ms, std::int64_t{10000}, &scaled) ||
      __builtin_add_overflow(scaled, unix_epoch_filetime, &out))
    return std::nullopt;
  return out;
}

FileResult<OwnedFileHandle> OwnedFileHandle::open(std::u16string_view path, std::uint8_t mode) {
  return open(path, mode, windows_file_handle_port());
}

FileResult<OwnedFileHandle> OwnedFileHandle::open(std::u16string_view path, std::uint8_t mode,
                                                  std::shared_ptr<FileHandlePort> port) {
  if (path.find(u'\0') != std::u16string_view::npos || mode > open_mode::write_data_and_delete)
    return std::unexpected(FileHandleError::invalid());
  const std::u16string text(path);
  FileResult<win::HANDLE> handle = std::unexpected(FileHandleError::invalid());
  OwnedKind kind = OwnedKind::protected_handle;
  switch (mode) {
    case open_mode::write_data: handle = port->open_for_write_data(text), kind = OwnedKind::write_data; break;
    case open_mode::delete_and_security:
      handle = port->open_for_delete_and_security(text), kind = OwnedKind::delete_and_security;
      break;
    case open_mode::protected_write:
      handle = port->open_with_oplock(text, win::CF_OPEN_FILE_FLAG_EXCLUSIVE | win::CF_OPEN_FILE_FLAG_WRITE_ACCESS);
      break;
    case open_mode::delete_only: handle = port->open_for_delete(text), kind = OwnedKind::delete_only; break;
    case open_mode::shared_delete: handle = port->open_shared_for_delete(text), kind = OwnedKind::shared_delete; break;
    case open_mode::protected_write_delete:
      handle = port->open_with_oplock(text, win::CF_OPEN_FILE_FLAG_EXCLUSIVE | win::CF_OPEN_FILE_FLAG_WRITE_ACCESS |
                                                win::CF_OPEN_FILE_FLAG_DELETE_ACCESS);
      break;
    default:
      handle = port->open_for_write_data_and_delete(text), kind = OwnedKind::write_data_and_delete;
      break;
  }
  if (!handle) return std::unexpected(handle.error());
  if (*handle == nullptr) return std::unexpected(FileHandleError::unexpected());
  return OwnedFileHandle(kind, *handle, std::move(port));
}

OwnedFileHandle::OwnedFileHandle(OwnedFileHandle&& other) noexcept
    : kind_(other.kind_), handle_(std::exchange(other.handle_, nullptr)), port_(std::move(other.port_)) {}

OwnedFileHandle& OwnedFileHandle::operator=(OwnedFileHandle&& other) noexcept {
  if (this != &other) {
    close();
    kind_ = other.kind_;
    handle_ = std::exchange(other.handle_, nullptr);
    port_ = std::move(other.port_);
  }
  return *this;
}

OwnedFileHandle::~OwnedFileHandle() { close(); }

void OwnedFileHandle::close() {
  if (handle_ == nullptr || !port_) return;
  if (kind_ == OwnedKind::protected_handle)
    port_->close_protected_handle(handle_);
  else if (kind_ == OwnedKind::shared_delete)
    port_->close_parent_handle(handle_);
  else
    port_->close_handle(handle_);
  handle_ = nullptr;
}

FileResult<void> OwnedFileHandle::hydrate(std::int64_t length) {
  if (kind_ == OwnedKind::write_data_and_delete || kind_ == OwnedKind::delete_only || length < 0)
    return std::unexpected(FileHandleError::invalid());
  return with_win32([&](win::HANDLE h) { return port_->hydrate_placeholder(h, 0, length); });
}

FileResult<void> OwnedFileHandle::mark_delete_on_close() {
  if (kind_ == OwnedKind::write_data_and_delete || kind_ == OwnedKind::delete_only)
    return std::unexpected(FileHandleError::invalid());
  return with_win32([&](win::HANDLE h) { return port_->mark_delete_on_close(h); });
}

FileResult<std::vector<FileRange>> OwnedFileHandle::on_disk_ranges(std::int64_t length) {
  if ((kind_ != OwnedKind::protected_handle && kind_ != OwnedKind::delete_only) || length < 0)
    return std::unexpected(FileHandleError::invalid());
  return with_win32([&](win::HANDLE h) { return port_->get_on_disk_ranges(h, length); });
}

FileResult<std::int64_t> OwnedFileHandle::read_usn_record() {
  return with_win32([&](win::HANDLE h) { return port_->read_usn_record(h); });
}

FileResult<std::string> OwnedFileHandle::leaf_name() {
  return with_win32([&](win::HANDLE h) { return port_->leaf_name_of_handle(h); });
}

FileResult<std::vector<std::string>> OwnedFileHandle::final_path() {
  return with_win32([&](win::HANDLE h) { return port_->final_path_of_handle(h); });
}

FileResult<void> OwnedFileHandle::rename_relative(win::HANDLE root, const std::u16string& new_name) {
  if (kind_ == OwnedKind::delete_only || root == nullptr || new_name.empty() || new_name.size() >= 256 ||
      new_name.find_first_of(std::u16string_view(u"\0/\\", 3)) != std::u16string::npos)
    return std::unexpected(FileHandleError::invalid());
  return with_win32([&](win::HANDLE h) { return port_->rename_relative(h, false, root, new_name); });
}

FileResult<void> OwnedFileHandle::update_in_sync(const std::vector<std::uint8_t>& identity, std::int64_t usn,
                                                 bool dehydrate, std::optional<ModifiedStamp> stamp) {
  if ((kind_ != OwnedKind::protected_handle && kind_ != OwnedKind::write_data) || !identity_length_ok(identity.size()) ||
      usn < 0)
    return std::unexpected(FileHandleError::invalid());
  auto metadata = stamp_metadata(stamp);
  if (!metadata) return std::unexpected(metadata.error());
  PlaceholderUpdateRequest request;
  request.metadata = *metadata;
  request.identity = identity;
  request.usn = usn;
  request.use_usn = true;
  request.flags = win::CF_UPDATE_FLAG_VERIFY_IN_SYNC | win::CF_UPDATE_FLAG_MARK_IN_SYNC;
  if (dehydrate) {
    request.flags |= win::CF_UPDATE_FLAG_DEHYDRATE;
    request.dehydrate_ranges.push_back({0, -1});
  }
  return with_win32([&](win::HANDLE h) { return port_->update_placeholder(h, request); });
}

FileResult<void> OwnedFileHandle::update_mark_in_sync(const std::vector<std::uint8_t>& identity, std::int64_t usn,
                                                      std::optional<ModifiedStamp> stamp) {
  const bool usn_ok = kind_ == OwnedKind::write_data_and_delete ? usn > 0 : usn >= 0;
  if (kind_ == OwnedKind::delete_and_security || kind_ == OwnedKind::shared_delete || kind_ == OwnedKind::delete_only ||
      !identity_length_ok(identity.size()) || !usn_ok)
    return std::unexpected(FileHandleError::invalid());
  auto metadata = stamp_metadata(stamp);
  if (!metadata) return std::unexpected(metadata.error());
  PlaceholderUpdateRequest request;
  request.metadata = *metadata;
  request.identity = identity;
  request.usn = usn;
  request.use_usn = true;
  request.flags = win::CF_UPDATE_FLAG_MARK_IN_SYNC;
  return with_win32([&](win::HANDLE h) { return port_->update_placeholder(h, request); });
}

FileResult<bool> OwnedFileHandle::identity_matches(const std::vector<std::uint8_t>& expected) {
  if (kind_ != OwnedKind::delete_and_security) return std::unexpected(FileHandleError::invalid());
  return port_->placeholder_identity_matches(handle_, expected);
}

FileResult<void> OwnedFileHandle::set_in_sync() {
  return with_win32([&](win::HANDLE h) { return port_->set_in_sync(h); });
}

std::expected<PlaceholderInfo, PlaceholderQueryFailure> OwnedFileHandle::placeholder_info() {
  auto answer = with_win32([&](win::HANDLE h) -> FileResult<std::expected<PlaceholderInfo, PlaceholderQueryFailure>> {
    return query_placeholder_info(h);
  });
  if (!answer) return std::unexpected(PlaceholderQueryFailure::QueryFailed);
  return std::move(*answer);
}

std::expected<std::int64_t, InSyncFenceFailure> mark_in_sync_if_unchanged(OwnedFileHandle& handle,
                                                                          std::size_t identity_length,
                                                                          std::int64_t expected_usn) {
  const auto error = [](FileHandleError e) { return std::unexpected(InSyncFenceFailure{InSyncFenceFailure::Kind::error, e, 0}); };
  if (!identity_length_ok(identity_length) || expected_usn <= 0) return error(FileHandleError::invalid());
  const auto before = handle.read_usn_record();
  if (!before) return error(before.error());
  if (*before != expected_usn) return std::unexpected(InSyncFenceFailure{InSyncFenceFailure::Kind::changed, {}, 0});
  if (handle.kind() != OwnedKind::delete_and_security) return error(FileHandleError::invalid());
  if (const auto marked = handle.set_in_sync(); !marked) return error(marked.error());
  const auto readback = [](std::uint8_t detail) {
    return std::unexpected(InSyncFenceFailure{InSyncFenceFailure::Kind::readback, {}, detail});
  };
  const auto after = handle.read_usn_record();
  if (!after) return readback(4);
  if (*after < 1) return readback(5);
  if (*after < expected_usn) return readback(6);
  return *after;
}

namespace {

// Steps 1 to 3 of the guarded marking: nothing when they pass.
std::optional<MarkingReport> marking_prechecks(OwnedFileHandle& handle, const std::vector<std::uint8_t>& identity,
                                               std::int64_t expected_usn) {
  const auto info = handle.placeholder_info();
  if (!info) return MarkingReport{true, 4, 2, std::nullopt};
  if (info->identity != identity || info->modified_size != 0) return MarkingReport{true, 4, 0, std::nullopt};
  const auto usn = handle.read_usn_record();
  if (!usn) return MarkingReport{true, 4, static_cast<std::int64_t>(usn.error().kind), usn.error()};
  if (*usn != expected_usn) return MarkingReport{true, 4, 0, std::nullopt};
  return std::nullopt;
}

MarkingReport report_of(const std::expected<std::int64_t, InSyncFenceFailure>& marked) {
  if (marked) {
    if (*marked < 0) return MarkingReport{true, 6, 2, std::nullopt};
    return MarkingReport{false, 6, *marked, std::nullopt};
  }
  switch (marked.error().kind) {
    case InSyncFenceFailure::Kind::changed: return MarkingReport{true, 5, 0, std::nullopt};
    case InSyncFenceFailure::Kind::readback: return MarkingReport{true, 8, marked.error().detail, std::nullopt};
    case InSyncFenceFailure::Kind::error: break;
  }
  return MarkingReport{true, 6, static_cast<std::int64_t>(marked.error().error.kind), marked.error().error};
}

}  // namespace

MarkingReport mark_in_sync_if_identity_unchanged(OwnedFileHandle& handle, const std::vector<std::uint8_t>& identity,
                                                 std::int64_t expected_usn) {
  if (auto failed = marking_prechecks(handle, identity, expected_usn)) return *failed;
  return report_of(mark_in_sync_if_unchanged(handle, identity.size(), expected_usn));
}

std::uint8_t classify_in_sync_failure(OwnedFileHandle& handle, const std::vector<std::uint8_t>& identity,
                                      std::int64_t expected_usn) {
  const auto info = handle.placeholder_info();
  const auto usn = handle.read_usn_record();
  if (!info || info->identity != identity) return 3;
  if (info->in_sync_state != static_cast<std::uint32_t>(win::CF_IN_SYNC_STATE_IN_SYNC) || info->modified_size != 0)
    return 2;
  if (!usn) return 4;
  if (*usn != expected_usn) return 1;
  return 5;
}

MarkingReport mark_in_sync_classifying_failure(OwnedFileHandle& handle, const std::vector<std::uint8_t>& identity,
                                               std::int64_t expected_usn) {
  if (auto failed = marking_prechecks(handle, identity, expected_usn)) return *failed;
  const auto marked = mark_in_sync_if_unchanged(handle, identity.size(), expected_usn);
  if (marked || marked.error().kind != InSyncFenceFailure::Kind::error) return report_of(marked);
  const std::uint8_t cls = classify_in_sync_failure(handle, identity, expected_usn);
  if (cls == 5) return MarkingReport{false, 6, expected_usn, std::nullopt};
  return MarkingReport{true, static_cast<std::uint8_t>(marked.error().error.kind), cls, marked.error().error};
}

FileResult<void> rename_and_mark_in_sync(OwnedFileHandle& handle, win::HANDLE root, const std::u16string& new_name,
                                         const std::vector<std::uint8_t>& identity, std::optional<ModifiedStamp> stamp) {
  if (const auto renamed = handle.rename_relative(root, new_name); !renamed) return renamed;
  const auto usn = handle.read_usn_record();
  if (!usn) return std::unexpected(usn.error());
  return handle.update_mark_in_sync(identity, *usn, stamp);
}

std::expected<PlaceholderCreateAnswer, CreateCallFailure> create_placeholders_under(
    std::u16string_view base, const std::vector<PlaceholderCreateEntry>& entries, PlaceholderPort& port) {
  const auto base_path = terminated(base);
  if (!base_path || entries.size() > std::numeric_limits<win::DWORD>::max() - 1) return std::unexpected(CreateCallFailure::refused);
  std::vector<std::u16string> names;
  names.reserve(entries.size());
  std::vector<win::CF_PLACEHOLDER_CREATE_INFO> infos(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PlaceholderCreateEntry& entry = entries[i];
    if (entry.identity.size() > std::numeric_limits<win::DWORD>::max()) return std::unexpected(CreateCallFailure::refused);
    names.push_back(entry.name + u'\0');
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PlaceholderCreateEntry& entry = entries[i];
    win::CF_PLACEHOLDER_CREATE_INFO& info = infos[i];
    info.RelativeFileName = names[i].c_str();
    info.FsMetadata.BasicInfo.CreationTime = win::large_integer(entry.created);
    info.FsMetadata.BasicInfo.LastAccessTime = win::large_integer(entry.modified);
    info.FsMetadata.BasicInfo.LastWriteTime = win::large_integer(entry.modified);
    info.FsMetadata.BasicInfo.ChangeTime = win::large_integer(entry.modified);
    info.FsMetadata.BasicInfo.FileAttributes = entry.folder ? win::FILE_ATTRIBUTE_DIRECTORY : win::FILE_ATTRIBUTE_NORMAL;
    info.FsMetadata.FileSize = win::large_integer(entry.size);
    info.FileIdentity = entry.identity.empty() ? nullptr : entry.identity.data();
    info.FileIdentityLength = static_cast<win::DWORD>(entry.identity.size());
    info.Flags = win::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC |
                 (entry.folder ? win::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION : 0);
    info.Result = 0;
    info.CreateUsn = 0;
  }
  win::DWORD processed = 0;
  const auto hr = port.create_placeholders(base_path->c_str(), infos.empty() ? nullptr : infos.data(),
                                           static_cast<win::DWORD>(infos.size()), win::CF_CREATE_FLAG_STOP_ON_ERROR,
                                           &processed);
  if (!hr) return std::unexpected(CreateCallFailure::unavailable);
  PlaceholderCreateAnswer answer;
  answer.processed = processed;
  answer.call_succeeded = *hr == win::S_OK;
  const std::size_t reported = std::min<std::size_t>(entries.size(), processed);
  for (std::size_t i = 0; i < reported; ++i) answer.entries.push_back({infos[i].Result, infos[i].CreateUsn});
  return answer;
}

std::expected<void, win::DWORD> replace_file_durably(std::u16string_view source, std::u16string_view destination,
                                                     bool replace_in_place) {
  const auto from = terminated(source);
  const auto to = terminated(destination);
  if (!from || !to) return std::unexpected(win::ERROR_INVALID_PARAMETER);
  // Whether the destination exists: its attributes can be read.
  const win::HANDLE probe = win::CreateFileW(to->c_str(), win::FILE_READ_ATTRIBUTES,
                                             win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                             nullptr, win::OPEN_EXISTING,
                                             win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const bool exists = win::usable_handle(probe);
  if (exists) win::CloseHandle(probe);
  win::BOOL done = win::FALSE;
  if (!replace_in_place)
    done = win::MoveFileExW(from->c_str(), to->c_str(), win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH);
  else if (exists)
    done = win::ReplaceFileW(to->c_str(), from->c_str(), nullptr, win::REPLACEFILE_WRITE_THROUGH, nullptr, nullptr);
  else
    done = win::MoveFileExW(from->c_str(), to->c_str(), win::MOVEFILE_WRITE_THROUGH);
  if (done == win::FALSE) return std::unexpected(win::GetLastError());
  return {};
}

win::HRESULT initialize_runtime_apartment() {
  const win::HRESULT hr = win::RoInitialize(win::RO_INIT_MULTITHREADED);
  return hr < 0 ? hr : win::S_OK;
}

std::optional<std::string> text_from_wide_buffer(const char16_t (&buffer)[256]) {
  const auto units = units_to_terminator(buffer, 256);
  if (!units) return std::nullopt;
  return utf8_from_utf16(*units);
}

}  // namespace velmora::windows
