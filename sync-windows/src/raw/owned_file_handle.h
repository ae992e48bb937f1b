#pragma once

// A file or folder handle the caller owns, opened one of seven fixed ways
// and used only through the file handle port; the fenced in-sync markings
// built on it; the batch creation call under a folder; durable replacement
// of a file by another; and a few small helpers the shell side shares.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "raw/placeholder_port.h"
#include "raw/file_handle_port.h"
#include "raw/placeholder_info.h"

namespace velmora::windows {

// How a handle was opened: 0 protected (Cloud Files oplock), 1 write data,
// 2 write data and delete, 3 delete and security, 4 shared delete, 5 delete.
enum class OwnedKind : std::uint8_t {
  protected_handle = 0,
  write_data = 1,
  write_data_and_delete = 2,
  delete_and_security = 3,
  shared_delete = 4,
  delete_only = 5,
};

// Open modes 0 to 6, as callers name them.
namespace open_mode {
inline constexpr std::uint8_t write_data = 0;
inline constexpr std::uint8_t delete_and_security = 1;
inline constexpr std::uint8_t protected_write = 2;
inline constexpr std::uint8_t delete_only = 3;
inline constexpr std::uint8_t shared_delete = 4;
inline constexpr std::uint8_t protected_write_delete = 5;
inline constexpr std::uint8_t write_data_and_delete = 6;
}  // namespace open_mode

// A modification time in milliseconds since 1970 with the size set with it.
struct ModifiedStamp {
  std::int64_t unix_ms = 0;
  std::int64_t size = 0;
};

// Milliseconds since 1970 as a FILETIME value; nothing on overflow.
std::optional<std::int64_t> filetime_from_unix_ms(std::int64_t unix_ms);

class OwnedFileHandle {
 public:
  static FileResult<OwnedFileHandle> open(std::u16string_view path, std::uint8_t mode);
  static FileResult<OwnedFileHandle> open(std::u16string_view path, std::uint8_t mode,
                                          std::shared_ptr<FileHandlePort> port);
  OwnedFileHandle(OwnedFileHandle&& other) noexcept;
  OwnedFileHandle& operator=(OwnedFileHandle&& other) noexcept;
  OwnedFileHandle(const OwnedFileHandle&) = delete;
  OwnedFileHandle& operator=(const OwnedFileHandle&) = delete;
  ~OwnedFileHandle();

  OwnedKind kind() const { return kind_; }
  FileHandlePort& port() const { return *port_; }

  FileResult<void> hydrate(std::int64_t length);
  FileResult<void> mark_delete_on_close();
  FileResult<std::vector<FileRange>> on_disk_ranges(std::int64_t length);
  FileResult<std::int64_t> read_usn_record();
  FileResult<std::string> leaf_name();
  FileResult<std::vector<std::string>> final_path();
  FileResult<void> rename_relative(win::HANDLE root, const std::u16string& new_name);
  FileResult<void> update_in_sync(const std::vector<std::uint8_t>& identity, std::int64_t usn, bool dehydrate,
                                  std::optional<ModifiedStamp> stamp);
  FileResult<void> update_mark_in_sync(const std::vector<std::uint8_t>& identity, std::int64_t usn,
                                       std::optional<ModifiedStamp> stamp);
  FileResult<bool> identity_matches(const std::vector<std::uint8_t>& expected);
  FileResult<void> set_in_sync();
  // A protected handle that cannot be borrowed reads as a failed query.
  std::expected<PlaceholderInfo, PlaceholderQueryFailure> placeholder_info();

  // Runs `call` with the handle's Win32 handle: borrowed from the protected
  // handle (referenced and released around the call) for kind 0.
  template <class Call>
  auto with_win32(Call&& call) -> decltype(call(win::HANDLE{})) {
    if (kind_ != OwnedKind::protected_handle) return call(handle_);
    if (!port_->reference_protected_handle(handle_)) return std::unexpected(FileHandleError::unavailable());
    const win::HANDLE borrowed = port_->win32_handle_from_protected(handle_);
    if (!win::usable_handle(borrowed)) {
      port_->release_protected_handle(handle_);
      return std::unexpected(FileHandleError::unavailable());
    }
    auto result = call(borrowed);
    port_->release_protected_handle(handle_);
    return result;
  }

 private:
  OwnedFileHandle(OwnedKind kind, win::HANDLE handle, std::shared_ptr<FileHandlePort> port)
      : kind_(kind), handle_(handle), port_(std::move(port)) {}
  void close();

  OwnedKind kind_;
  win::HANDLE handle_;
  std::shared_ptr<FileHandlePort> port_;
};

// Whether an open handle is still the file a writer or an observation
// recorded: unavailable when a protected handle cannot be borrowed, error
// when its identity cannot be read.
enum class HandleCheck : std::uint8_t { unavailable, error, matches, differs };

// Fenced in-sync marking: the USN must still be the expected one before, and
// must not go backwards after.
struct InSyncFenceFailure {
  enum class Kind : std::uint8_t { error, changed = 4, readback = 5 };
  Kind kind = Kind::error;
  FileHandleError error;   // kind error
  std::uint8_t detail = 0;  // readback: 4 unreadable, 5 not positive, 6 below expected
};
std::expected<std::int64_t, InSyncFenceFailure> mark_in_sync_if_unchanged(OwnedFileHandle& handle,
                                                                          std::size_t identity_length,
                                                                          std::int64_t expected_usn);

// The report of a guarded marking: outcome 4 a check before the marking
// failed, 5 the USN changed before it, 6 the marking call (detail the new
// USN on success), 8 the read back after it (detail its byte). A classified
// failure (second form) carries the failed call's error kind as outcome 0 to
// 3 and its class in the detail.
struct MarkingReport {
  bool failed = false;
  std::uint8_t outcome = 0;
  std::int64_t detail = 0;
  std::optional<FileHandleError> error;
};
MarkingReport mark_in_sync_if_identity_unchanged(OwnedFileHandle& handle, const std::vector<std::uint8_t>& identity,
                                                 std::int64_t expected_usn);
// The second form: a failed marking call is classified by a fresh read;
// class 5 (already in the expected state) is no failure.
MarkingReport mark_in_sync_classifying_failure(OwnedFileHandle& handle, const std::vector<std::uint8_t>& identity,
                                               std::int64_t expected_usn);
std::uint8_t classify_in_sync_failure(OwnedFileHandle& handle, const std::vector<std::uint8_t>& identity,
                                      std::int64_t expected_usn);

// Renames into the folder `root` and marks the placeholder in sync at the
// USN read under its new name.
FileResult<void> rename_and_mark_in_sync(OwnedFileHandle& handle, win::HANDLE root, const std::u16string& new_name,
                                         const std::vector<std::uint8_t>& identity, std::optional<ModifiedStamp> stamp);

// One entry of a creation call.
struct PlaceholderCreateEntry {
  std::u16string name;  // without terminator
  std::vector<std::uint8_t> identity;
  std::int64_t size = 0;
  std::int64_t created = 0;   // file time
  std::int64_t modified = 0;  // file time
  bool folder = false;
};
struct PlaceholderCreateResult {
  win::HRESULT result = 0;
  std::int64_t usn = 0;
};
struct PlaceholderCreateAnswer {
  std::vector<PlaceholderCreateResult> entries;  // the first min(sent, processed)
  win::DWORD processed = 0;
  bool call_succeeded = false;
};
enum class CreateCallFailure : std::uint8_t { refused, unavailable };
std::expected<PlaceholderCreateAnswer, CreateCallFailure> create_placeholders_under(
    std::u16string_view base, const std::vector<PlaceholderCreateEntry>& entries, PlaceholderPort& port);

// Moves `source` over `destination`, or replaces it in place; the OS error
// when the call fails.
std::expected<void, win::DWORD> replace_file_durably(std::u16string_view source, std::u16string_view destination,
                                                     bool replace_in_place);

win::HRESULT initialize_runtime_apartment();

// A 256-unit platform text field, cut at its first NUL.
std::optional<std::string> text_from_wide_buffer(const char16_t (&buffer)[256]);

}  // namespace velmora::windows
