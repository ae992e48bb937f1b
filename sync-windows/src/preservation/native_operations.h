#pragma once

// Preservation reaches every entry relative to a folder it holds open, so a
// folder the user renames or replaces between two steps cannot redirect the
// work. These are those handle-relative opens, creates, renames and deletes,
// the few path and file-id opens, and the handle queries the steps rely on.
// Every failure is one preservation failure byte; handles an operation
// opened are closed before it fails.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "raw/api/base.h"
#include "raw/api/native.h"
#include "raw/file_identity.h"

namespace velmora::windows {

namespace preservation_code {
inline constexpr std::uint8_t cancelled = 0;
inline constexpr std::uint8_t source_read_failed = 1;
inline constexpr std::uint8_t destination_write_failed = 2;
inline constexpr std::uint8_t destination_flush_failed = 3;
inline constexpr std::uint8_t recovery_area_unavailable = 4;
inline constexpr std::uint8_t source_changed = 5;
inline constexpr std::uint8_t destination_collision = 6;
inline constexpr std::uint8_t access_or_space_unavailable = 7;
inline constexpr std::uint8_t verification_failed = 8;
inline constexpr std::uint8_t stale_action = 10;
inline constexpr std::uint8_t platform_unavailable = 11;
inline constexpr std::uint8_t platform_operation_failed = 12;
inline constexpr std::uint8_t success = 255;
}  // namespace preservation_code

// Every handle-relative open runs synchronously and opens a reparse point
// itself rather than what it points to.
inline constexpr win::ULONG relative_folder_options =
    win::FILE_DIRECTORY_FILE | win::FILE_SYNCHRONOUS_IO_NONALERT | win::FILE_OPEN_REPARSE_POINT;
inline constexpr win::ULONG relative_file_options =
    win::FILE_NON_DIRECTORY_FILE | win::FILE_SYNCHRONOUS_IO_NONALERT | win::FILE_OPEN_REPARSE_POINT;

// One entry name: not empty, not "." or "..", no NUL, "/" or "\", at most
// 255 UTF-16 units (a character outside the Basic Multilingual Plane is two).
bool is_valid_component(std::string_view name);

// NtCreateFile relative to `parent`; the handle or the negative status.
std::expected<OwnedHandle, win::NTSTATUS> nt_create_relative(win::HANDLE parent, std::string_view name,
                                                              win::ULONG disposition, win::ULONG options,
                                                              win::ACCESS_MASK access, win::ULONG share,
                                                              win::ULONG attributes);

// Nothing (no handle) when the entry is absent (opens) or already there (creates).
using MaybeHandle = std::expected<std::optional<OwnedHandle>, std::uint8_t>;
MaybeHandle open_child_for_delete(win::HANDLE parent, std::string_view name, bool folder);
MaybeHandle create_child_new(win::HANDLE parent, std::string_view name, bool folder);
MaybeHandle open_or_create_folder(win::HANDLE parent, std::string_view name, bool create);
MaybeHandle open_child_for_move(win::HANDLE parent, std::string_view name);
// A preservation entry opened (or created new) by kind; `no_recall` also
// refuses a reparse point (8).
MaybeHandle open_or_create_step_entry(win::HANDLE parent, std::string_view name, bool folder, bool create,
                                      bool no_recall);
// The temporary entry of a copy that is placed by a rename: the rename needs
// delete access, which the other entry opens do not ask for.
MaybeHandle open_step_entry_for_rename(win::HANDLE parent, std::string_view name, bool folder);
std::expected<OwnedHandle, std::uint8_t> open_child_file_for_read(win::HANDLE parent, std::string_view name);

// Never replaces an existing entry.
std::uint8_t rename_under_handle(win::HANDLE entry, win::HANDLE target_folder, std::string_view name);
std::uint8_t rename_under_handle_nt(win::HANDLE entry, win::HANDLE target_folder, std::string_view name);
std::uint8_t delete_by_handle(win::HANDLE entry);
// The OS error of a failed rewind.
std::expected<void, win::DWORD> seek_file(win::HANDLE file);

std::expected<OwnedHandle, std::uint8_t> open_by_extended_id(win::HANDLE volume_hint,
                                                             const std::array<std::uint8_t, 16>& file_id);
std::expected<OwnedHandle, std::uint8_t> open_by_extended_id_no_recall(win::HANDLE volume_hint,
                                                                       const std::array<std::uint8_t, 16>& file_id);

std::expected<OwnedHandle, std::uint8_t> open_handle_for_identity(std::string_view path);
std::expected<OwnedHandle, std::uint8_t> open_path_for_delete(std::string_view path);
std::expected<OwnedHandle, std::uint8_t> open_plain_folder_path(std::string_view path);

struct VolumeAndFileId {
  std::uint64_t volume_serial = 0;
  std::array<std::uint8_t, 16> file_id{};
};
struct IdAndCreation {
  VolumeAndFileId id;
  std::int64_t created = 0;
};
std::expected<std::uint32_t, std::uint8_t> query_attributes(win::HANDLE handle);
std::expected<VolumeAndFileId, std::uint8_t> query_volume_and_file_id(win::HANDLE handle);
std::expected<IdAndCreation, std::uint8_t> query_id_and_creation(win::HANDLE handle);
std::expected<std::int64_t, std::uint8_t> query_creation_time(win::HANDLE handle);
std::expected<std::int64_t, std::uint8_t> query_end_of_file(win::HANDLE handle);
std::expected<bool, std::uint8_t> is_single_link_regular_file(win::HANDLE handle);
std::expected<bool, std::uint8_t> is_plain_folder(win::HANDLE handle);
std::expected<core::PlatformKey, std::uint8_t> platform_key_of_handle(win::HANDLE handle);
std::expected<std::string, std::uint8_t> query_final_path(win::HANDLE handle);
std::uint8_t flush_destination_folder(win::HANDLE handle);
std::uint8_t flush_handle(win::HANDLE handle);

}  // namespace velmora::windows
