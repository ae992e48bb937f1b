#pragma once

// One interface for every single-handle file operation the placeholder layer
// makes: opens with fixed access and sharing, Cloud Files protected handles,
// placeholder updates, in-sync marking, range and USN reads, names, final
// paths, hydration, relative renames and delete-on-close. Each operation is
// one platform call (or a short fixed sequence) whose failure becomes one
// small value; the implementation keeps no state.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "raw/api/base.h"

namespace velmora::windows {

struct FileHandleError {
  enum class Kind : std::uint8_t { InvalidArgument = 0, ProtectedHandleUnavailable = 1, Unexpected = 2, Platform = 3 };
  Kind kind = Kind::Unexpected;
  win::HRESULT code = 0;  // Platform only

  static FileHandleError invalid() { return {Kind::InvalidArgument, 0}; }
  static FileHandleError unavailable() { return {Kind::ProtectedHandleUnavailable, 0}; }
  static FileHandleError unexpected() { return {Kind::Unexpected, 0}; }
  static FileHandleError platform(win::HRESULT hr) { return {Kind::Platform, hr}; }
  friend bool operator==(const FileHandleError&, const FileHandleError&) = default;
};

// A Win32 error as an HRESULT: 0 stays 0 (still a failure), anything above
// keeps its low 16 bits under the Win32 facility.
win::HRESULT hresult_from_last_error(win::DWORD error);
// An NT status through its Win32 translation; a translation of 0 stays 0.
win::HRESULT hresult_from_status(win::NTSTATUS status);

struct FileRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  friend bool operator==(const FileRange&, const FileRange&) = default;
};

struct PlaceholderMetadata {
  std::int64_t created = 0;
  std::int64_t last_access = 0;
  std::int64_t last_write = 0;
  std::int64_t change = 0;
  std::int64_t size = 0;
  std::uint32_t attributes = 0;
};

struct PlaceholderUpdateRequest {
  std::optional<PlaceholderMetadata> metadata;
  std::vector<std::uint8_t> identity;  // empty: the identity stays
  std::vector<FileRange> dehydrate_ranges;
  std::int64_t usn = 0;
  bool use_usn = false;
  std::uint32_t flags = 0;
};

// Success with the USN the platform wrote back when the request used one.
using PlaceholderUpdateOutcome = std::expected<std::optional<std::int64_t>, FileHandleError>;

template <class T>
using FileResult = std::expected<T, FileHandleError>;

class FileHandlePort {
 public:
  virtual ~FileHandlePort() = default;
  // Opens; the path holds no NUL (the caller checked).
  virtual FileResult<win::HANDLE> open_with_oplock(const std::u16string& path, std::uint32_t flags) = 0;
  virtual FileResult<win::HANDLE> open_for_write_data(const std::u16string& path) = 0;
  virtual FileResult<win::HANDLE> open_for_write_data_and_delete(const std::u16string& path) = 0;
  virtual FileResult<win::HANDLE> open_for_delete_and_security(const std::u16string& path) = 0;
  virtual FileResult<win::HANDLE> open_shared_for_delete(const std::u16string& path) = 0;
  virtual FileResult<win::HANDLE> open_for_delete(const std::u16string& path) = 0;
  // Protected handles.
  virtual bool reference_protected_handle(win::HANDLE handle) = 0;
  virtual win::HANDLE win32_handle_from_protected(win::HANDLE handle) = 0;
  virtual void release_protected_handle(win::HANDLE handle) = 0;
  virtual void close_protected_handle(win::HANDLE handle) = 0;
  virtual void close_handle(win::HANDLE handle) = 0;
  virtual void close_parent_handle(win::HANDLE handle) = 0;
  // Placeholder calls.
  virtual FileResult<void> update_placeholder(win::HANDLE handle, const PlaceholderUpdateRequest& request) = 0;
  virtual PlaceholderUpdateOutcome update_placeholder_with_outcome(win::HANDLE handle,
                                                                   const PlaceholderUpdateRequest& request) = 0;
  virtual FileResult<void> set_in_sync(win::HANDLE handle) = 0;
  virtual FileResult<std::vector<FileRange>> get_on_disk_ranges(win::HANDLE handle, std::int64_t length) = 0;
  virtual FileResult<std::int64_t> read_usn_record(win::HANDLE handle) = 0;
  virtual FileResult<std::string> leaf_name_of_handle(win::HANDLE handle) = 0;
  virtual FileResult<bool> placeholder_identity_matches(win::HANDLE handle, const std::vector<std::uint8_t>& expected) = 0;
  virtual FileResult<std::vector<std::string>> final_path_of_handle(win::HANDLE handle) = 0;
  virtual FileResult<void> hydrate_placeholder(win::HANDLE handle, std::int64_t offset, std::int64_t length) = 0;
  virtual FileResult<void> rename_relative(win::HANDLE handle, bool replace_if_exists, win::HANDLE root,
                                           const std::u16string& new_name) = 0;
  virtual FileResult<void> mark_delete_on_close(win::HANDLE handle) = 0;
};

std::shared_ptr<FileHandlePort> windows_file_handle_port();

// The checks of on-disk range and USN replies, apart from the calls.
FileResult<std::vector<FileRange>> parse_on_disk_ranges(const std::uint8_t* reply, win::DWORD written);
FileResult<std::int64_t> parse_usn_reply(const std::uint8_t* reply, win::DWORD returned);

}  // namespace velmora::windows
