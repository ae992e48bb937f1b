#include "raw/file_handle_port.h"

#include <cstring>
#include <limits>

#include "broken_invariant.h"
#include "raw/api/cloud_files.h"
#include "raw/api/files.h"
#include "raw/api/native.h"
#include "raw/handle_replies.h"
#include "raw/placeholder_info.h"
#include "raw/placeholder_port.h"

namespace velmora::windows {

namespace {

constexpr win::DWORD open_flags = win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT |
                                  win::FILE_FLAG_OPEN_NO_RECALL | win::FILE_ATTRIBUTE_NORMAL;
constexpr std::size_t reply_buffer = 65536;

FileResult<win::HANDLE> open_path(const std::u16string& path, win::DWORD access, win::DWORD share) {
  std::u16string terminated(path);
  terminated.push_back(u'\0');
  const win::HANDLE handle =
      win::CreateFileW(terminated.c_str(), access, share, nullptr, win::OPEN_EXISTING, open_flags, nullptr);
  if (!win::usable_handle(handle)) return std::unexpected(FileHandleError::platform(hresult_from_last_error(win::GetLastError())));
  return handle;
}

class WindowsFileHandlePort final : public FileHandlePort {
 public:
  FileResult<win::HANDLE> open_with_oplock(const std::u16string& path, std::uint32_t flags) override {
    std::u16string terminated(path);
    terminated.push_back(u'\0');
    win::HANDLE handle = nullptr;
    const win::HRESULT hr = win::CfOpenFileWithOplock(terminated.c_str(), flags, &handle);
    if (win::FAILED(hr)) return std::unexpected(FileHandleError::platform(hr));
    return handle;
  }
  FileResult<win::HANDLE> open_for_write_data(const std::u16string& path) override {
    return open_path(path, win::FILE_READ_ATTRIBUTES | win::FILE_WRITE_DATA, 0);
  }
  FileResult<win::HANDLE> open_for_write_data_and_delete(const std::u16string& path) override {
    return open_path(path, win::DELETE | win::FILE_READ_ATTRIBUTES | win::FILE_WRITE_DATA, 0);
  }
  FileResult<win::HANDLE> open_for_delete_and_security(const std::u16string& path) override {
    return open_path(path, win::DELETE | win::WRITE_DAC | win::FILE_READ_ATTRIBUTES, 0);
  }
  FileResult<win::HANDLE> open_shared_for_delete(const std::u16string& path) override {
    return open_path(path, win::DELETE | win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE);
  }
  FileResult<win::HANDLE> open_for_delete(const std::u16string& path) override {
    return open_path(path, win::DELETE | win::FILE_READ_ATTRIBUTES, 0);
  }

  bool reference_protected_handle(win::HANDLE handle) override { return win::CfReferenceProtectedHandle(handle) != 0; }
  win::HANDLE win32_handle_from_protected(win::HANDLE handle) override {
    return win::CfGetWin32HandleFromProtectedHandle(handle);
  }
  void release_protected_handle(win::HANDLE handle) override { win::CfReleaseProtectedHandle(handle); }
  void close_protected_handle(win::HANDLE handle) override { win::CfCloseHandle(handle); }
  void close_handle(win::HANDLE handle) override {
    if (win::CloseHandle(handle) == win::FALSE) (void)win::GetLastError();
  }
  void close_parent_handle(win::HANDLE handle) override { close_handle(handle); }

  FileResult<void> update_placeholder(win::HANDLE handle, const PlaceholderUpdateRequest& request) override {
    const auto outcome = update_placeholder_with_outcome(handle, request);
    if (!outcome) return std::unexpected(outcome.error());
    return {};
  }

  PlaceholderUpdateOutcome update_placeholder_with_outcome(win::HANDLE handle,
                                                           const PlaceholderUpdateRequest& request) override {
    if (request.identity.size() > std::numeric_limits<win::DWORD>::max())
      return std::unexpected(FileHandleError::invalid());
    ensure(request.dehydrate_ranges.size() <= std::numeric_limits<win::DWORD>::max(),
           "dehydrate range count fits 32 bits");
    win::CF_FS_METADATA metadata{};
    if (request.metadata) {
      metadata.BasicInfo.CreationTime = win::large_integer(request.metadata->created);
      metadata.BasicInfo.LastAccessTime = win::large_integer(request.metadata->last_access);
      metadata.BasicInfo.LastWriteTime = win::large_integer(request.metadata->last_write);
      metadata.BasicInfo.ChangeTime = win::large_integer(request.metadata->change);
      metadata.BasicInfo.FileAttributes = request.metadata->attributes;
      metadata.FileSize = win::large_integer(request.metadata->size);
    }
    std::vector<win::CF_FILE_RANGE> ranges;
    ranges.reserve(request.dehydrate_ranges.size());
    for (const FileRange& range : request.dehydrate_ranges)
      ranges.push_back({win::large_integer(range.offset), win::large_integer(range.length)});
    win::USN usn = request.usn;
    const win::HRESULT hr = win::CfUpdatePlaceholder(
        handle, request.metadata ? &metadata : nullptr, request.identity.empty() ? nullptr : request.identity.data(),
        static_cast<win::DWORD>(request.identity.size()), ranges.empty() ? nullptr : ranges.data(),
        static_cast<win::DWORD>(ranges.size()), request.flags, request.use_usn ? &usn : nullptr, nullptr);
    if (win::FAILED(hr)) return std::unexpected(FileHandleError::platform(hr));
    if (!request.use_usn) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{usn};
  }

  FileResult<void> set_in_sync(win::HANDLE handle) override {
    const win::HRESULT hr =
        win::CfSetInSyncState(handle, win::CF_IN_SYNC_STATE_IN_SYNC, win::CF_SET_IN_SYNC_FLAG_NONE, nullptr);
    if (win::FAILED(hr)) return std::unexpected(FileHandleError::platform(hr));
    return {};
  }

  FileResult<std::vector<FileRange>> get_on_disk_ranges(win::HANDLE handle, std::int64_t length) override {
    std::vector<std::uint64_t> buffer(reply_buffer / 8, 0);
    win::DWORD written = 0;
    const win::HRESULT hr =
        win::CfGetPlaceholderRangeInfo(handle, win::CF_PLACEHOLDER_RANGE_INFO_ONDISK, win::large_integer(0),
                                       win::large_integer(length), buffer.data(), reply_buffer, &written);
    if (win::FAILED(hr)) return std::unexpected(FileHandleError::platform(hr));
    return parse_on_disk_ranges(reinterpret_cast<const std::uint8_t*>(buffer.data()), written);
  }

  FileResult<std::int64_t> read_usn_record(win::HANDLE handle) override {
    std::vector<std::uint64_t> buffer(reply_buffer / 8, 0);
    win::READ_FILE_USN_DATA input{2, 3};
    win::DWORD returned = 0;
    if (win::DeviceIoControl(handle, win::FSCTL_READ_FILE_USN_DATA, &input, sizeof(input), buffer.data(),
                             reply_buffer, &returned, nullptr) == win::FALSE)
      return std::unexpected(FileHandleError::platform(hresult_from_last_error(win::GetLastError())));
    return parse_usn_reply(reinterpret_cast<const std::uint8_t*>(buffer.data()), returned);
  }

  FileResult<std::string> leaf_name_of_handle(win::HANDLE handle) override {
    const auto port = windows_placeholder_port();
    auto name = leaf_name_utf8(*port, handle);
    if (!name) return std::unexpected(FileHandleError::unexpected());
    return std::move(*name);
  }

  FileResult<bool> placeholder_identity_matches(win::HANDLE handle, const std::vector<std::uint8_t>& expected) override {
    const auto info = query_placeholder_info(handle);
    if (!info) {
      if (info.error() == PlaceholderQueryFailure::QueryFailed) return std::unexpected(FileHandleError::unexpected());
      return false;
    }
    return info->identity == expected && info->modified_size == 0;
  }

  FileResult<std::vector<std::string>> final_path_of_handle(win::HANDLE handle) override {
    std::u16string buffer(32768, u'\0');
    const win::DWORD count = win::GetFinalPathNameByHandleW(handle, buffer.data(), 0x8000, 0);
    if (count < 1 || count > 32767) return std::unexpected(FileHandleError::unexpected());
    auto components = split_final_path(std::u16string_view(buffer.data(), count));
    if (!components) return std::unexpected(FileHandleError::unexpected());
    return std::move(*components);
  }

  FileResult<void> hydrate_placeholder(win::HANDLE handle, std::int64_t offset, std::int64_t length) override {
    if (offset < 0 || length < 0) return std::unexpected(FileHandleError::invalid());
    const win::HRESULT hr = win::CfHydratePlaceholder(handle, win::large_integer(offset), win::large_integer(length),
                                                      win::CF_HYDRATE_FLAG_NONE, nullptr);
    if (win::FAILED(hr)) return std::unexpected(FileHandleError::unexpected());
    return {};
  }

  FileResult<void> rename_relative(win::HANDLE handle, bool replace_if_exists, win::HANDLE root,
                                   const std::u16string& new_name) override {
    constexpr std::size_t header = 24;
    if (new_name.size() > 0x7FFFFFF3u) return std::unexpected(FileHandleError::invalid());
    const std::size_t name_bytes = new_name.size() * sizeof(char16_t);
    const std::size_t length = name_bytes + header;
    std::vector<std::uint64_t> buffer((length + 7) / 8, 0);
    auto* info = reinterpret_cast<win::FILE_RENAME_INFORMATION*>(buffer.data());
    info->u.ReplaceIfExists = replace_if_exists ? 1 : 0;
    info->RootDirectory = root;
    info->FileNameLength = static_cast<win::ULONG>(name_bytes);
    std::memcpy(reinterpret_cast<std::uint8_t*>(buffer.data()) + offsetof(win::FILE_RENAME_INFORMATION, FileName),
                new_name.data(), name_bytes);
    win::IO_STATUS_BLOCK io{};
    win::NTSTATUS status = win::NtSetInformationFile(handle, &io, buffer.data(), static_cast<win::ULONG>(length),
                                                     win::FileRenameInformation);
    if (status == win::STATUS_PENDING) {
      if (win::WaitForSingleObject(handle, win::INFINITE) != win::WAIT_OBJECT_0)
        return std::unexpected(FileHandleError::unexpected());
      status = io.u.Status;
    }
    if (status >= 0) return {};
    return std::unexpected(FileHandleError::platform(hresult_from_status(status)));
  }

  FileResult<void> mark_delete_on_close(win::HANDLE handle) override {
    win::FILE_DISPOSITION_INFO info{};
    info.DeleteFile = 1;
    if (win::SetFileInformationByHandle(handle, win::FileDispositionInfo, &info, 1) == win::FALSE) {
      (void)win::GetLastError();
      return std::unexpected(FileHandleError::unexpected());
    }
    return {};
  }
};

}  // namespace

win::HRESULT hresult_from_last_error(win::DWORD error) {
  if (error == 0) return 0;
  return static_cast<win::HRESULT>(0x80070000u | (error & 0xFFFFu));
}

win::HRESULT hresult_from_status(win::NTSTATUS status) {
  const win::ULONG translated = win::RtlNtStatusToDosErrorNoTeb(status);
  if (static_cast<std::int32_t>(translated) <= 0) return static_cast<win::HRESULT>(translated);
  return hresult_from_last_error(translated);
}

FileResult<std::vector<FileRange>> parse_on_disk_ranges(const std::uint8_t* reply, win::DWORD written) {
  if (written > reply_buffer || written % 16 != 0) return std::unexpected(FileHandleError::unexpected());
  std::vector<FileRange> ranges;
  for (win::DWORD at = 0; at < written; at += 16) {
    FileRange range;
    std::memcpy(&range.offset, reply + at, 8);
    std::memcpy(&range.length, reply + at + 8, 8);
    ranges.push_back(range);
  }
  return ranges;
}

FileResult<std::int64_t> parse_usn_reply(const std::uint8_t* reply, win::DWORD returned) {
  if (returned < 8 || returned > reply_buffer) return std::unexpected(FileHandleError::unexpected());
  const auto usn = parse_file_usn_record({reply, returned});
  if (!usn) return std::unexpected(FileHandleError::unexpected());
  return *usn;
}

std::shared_ptr<FileHandlePort> windows_file_handle_port() { return std::make_shared<WindowsFileHandlePort>(); }

}  // namespace velmora::windows
