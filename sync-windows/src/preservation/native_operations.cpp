#include "preservation/native_operations.h"

#include <cstring>
#include <vector>

#include "raw/api/files.h"
#include "raw/api/native.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

using namespace preservation_code;

constexpr win::NTSTATUS status_object_name_exists = 0x40000000;
constexpr win::NTSTATUS status_disk_full = static_cast<win::NTSTATUS>(0xC000007Fu);
constexpr win::ACCESS_MASK write_new_access =
    win::FILE_READ_DATA | win::FILE_WRITE_DATA | win::FILE_READ_ATTRIBUTES | win::FILE_WRITE_ATTRIBUTES;
constexpr win::DWORD identity_flags = win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT;


std::optional<std::u16string> path_units(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  return utf16_from_utf8(path);
}

// The relative open of one table row: none on `absent_status`, `other` on any other failure.
MaybeHandle relative(win::HANDLE parent, std::string_view name, win::ULONG disposition, win::ULONG options,
                     win::ACCESS_MASK access, win::ULONG share, win::NTSTATUS absent_status) {
  auto opened = nt_create_relative(parent, name, disposition, options, win::SYNCHRONIZE | access, share, 0);
  if (opened) return std::optional<OwnedHandle>(std::move(*opened));
  if (opened.error() == absent_status) return std::optional<OwnedHandle>();
  return std::unexpected(access_or_space_unavailable);
}

// A moved or stepped entry must not be a reparse point.
std::uint8_t refuse_reparse(win::HANDLE handle) {
  const auto attributes = query_attributes(handle);
  if (!attributes) return recovery_area_unavailable;
  return (*attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) ? verification_failed : success;
}

template <class Info>
bool info(win::HANDLE handle, win::FILE_INFO_BY_HANDLE_CLASS cls, Info& out) {
  return win::GetFileInformationByHandleEx(handle, cls, &out, sizeof(out)) != win::FALSE;
}

// The rename record: the replace flag (never set), the target folder, the
// name's byte length and the name without terminator.
template <class Record>
std::optional<std::vector<std::uint64_t>> rename_record(win::HANDLE target_folder, std::string_view name,
                                                        std::size_t& size) {
  if (!is_valid_component(name)) return std::nullopt;
  const auto units = utf16_from_utf8(name);
  if (!units) return std::nullopt;
  const std::size_t bytes = units->size() * sizeof(win::WCHAR);
  size = offsetof(Record, FileName) + bytes;
  std::vector<std::uint64_t> buffer((size + 7) / 8 + 1, 0);
  auto* record = reinterpret_cast<Record*>(buffer.data());
  record->u.ReplaceIfExists = 0;
  record->RootDirectory = target_folder;
  record->FileNameLength = static_cast<decltype(record->FileNameLength)>(bytes);
  std::memcpy(record->FileName, units->data(), bytes);
  return buffer;
}

std::expected<OwnedHandle, std::uint8_t> open_by_id(win::HANDLE volume_hint, const std::array<std::uint8_t, 16>& id,
                                                    win::DWORD share, win::DWORD flags) {
  win::FILE_ID_DESCRIPTOR descriptor{};
  descriptor.dwSize = sizeof(descriptor);
  descriptor.Type = win::ExtendedFileIdType;
  std::memcpy(descriptor.u.ExtendedFileId.Identifier, id.data(), id.size());
  OwnedHandle handle(win::OpenFileById(volume_hint, &descriptor, win::FILE_READ_ATTRIBUTES, share, nullptr, flags));
  if (!win::usable_handle(handle.get())) return std::unexpected(recovery_area_unavailable);
  return handle;
}

std::expected<OwnedHandle, std::uint8_t> open_path(std::string_view path, win::ACCESS_MASK access, win::DWORD share,
                                                   win::DWORD flags, std::uint8_t failure) {
  const auto units = path_units(path);
  if (!units) return std::unexpected(failure);
  OwnedHandle handle(win::CreateFileW(units->c_str(), access, share, nullptr, win::OPEN_EXISTING, flags, nullptr));
  if (!win::usable_handle(handle.get())) return std::unexpected(failure);
  return handle;
}

}  // namespace

bool is_valid_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) return false;
  const auto units = utf16_from_utf8(name);
  return units && units->size() <= 255;
}

std::expected<OwnedHandle, win::NTSTATUS> nt_create_relative(win::HANDLE parent, std::string_view name,
                                                              win::ULONG disposition, win::ULONG options,
                                                              win::ACCESS_MASK access, win::ULONG share,
                                                              win::ULONG attributes) {
  const auto units = utf16_from_utf8(name);
  constexpr win::NTSTATUS invalid_name = static_cast<win::NTSTATUS>(0xC0000033u);
  if (!units || units->size() >= 32768) return std::unexpected(invalid_name);
  win::UNICODE_STRING object_name{};
  object_name.Length = static_cast<win::USHORT>(units->size() * sizeof(win::WCHAR));
  object_name.MaximumLength = object_name.Length;
  object_name.Buffer = const_cast<win::WCHAR*>(units->data());
  win::OBJECT_ATTRIBUTES object{};
  object.Length = sizeof(object);
  object.RootDirectory = parent;
  object.ObjectName = &object_name;
  object.Attributes = win::OBJ_CASE_INSENSITIVE;
  win::IO_STATUS_BLOCK status{};
  win::HANDLE handle = nullptr;
  const win::NTSTATUS result = win::NtCreateFile(&handle, access, &object, &status, nullptr, attributes, share,
                                                 disposition, options, nullptr, 0);
  if (result < 0) return std::unexpected(result);
  return OwnedHandle(handle);
}

MaybeHandle open_child_for_delete(win::HANDLE parent, std::string_view name, bool folder) {
  return relative(parent, name, win::FILE_OPEN, folder ? relative_folder_options : relative_file_options,
                  win::DELETE | win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ, win::STATUS_OBJECT_NAME_NOT_FOUND);
}

MaybeHandle create_child_new(win::HANDLE parent, std::string_view name, bool folder) {
  return relative(parent, name, win::FILE_CREATE, folder ? relative_folder_options : relative_file_options, write_new_access, 0,
                  win::STATUS_OBJECT_NAME_COLLISION);
}

MaybeHandle open_or_create_folder(win::HANDLE parent, std::string_view name, bool create) {
  return relative(parent, name, create ? win::FILE_CREATE : win::FILE_OPEN, relative_folder_options,
                  win::FILE_ADD_FILE | win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                  create ? win::STATUS_OBJECT_NAME_COLLISION : win::STATUS_OBJECT_NAME_NOT_FOUND);
}

MaybeHandle open_child_for_move(win::HANDLE parent, std::string_view name) {
  auto opened = relative(parent, name, win::FILE_OPEN, relative_file_options | win::FILE_OPEN_NO_RECALL,
                         win::DELETE | win::FILE_READ_DATA | win::FILE_WRITE_DATA | win::FILE_READ_ATTRIBUTES,
                         win::FILE_SHARE_READ, win::STATUS_OBJECT_NAME_NOT_FOUND);
  if (!opened || !opened->has_value()) return opened;
  if (const std::uint8_t refused = refuse_reparse((*opened)->get()); refused != success)
    return std::unexpected(refused);
  return opened;
}

MaybeHandle open_or_create_step_entry(win::HANDLE parent, std::string_view name, bool folder, bool create,
                                      bool no_recall) {
  const win::ULONG options = (folder ? relative_folder_options : relative_file_options) | (no_recall ? win::FILE_OPEN_NO_RECALL : 0);
  auto opened = relative(parent, name, create ? win::FILE_CREATE : win::FILE_OPEN, options, write_new_access,
                         create ? 0 : win::FILE_SHARE_READ,
                         create ? win::STATUS_OBJECT_NAME_COLLISION : win::STATUS_OBJECT_NAME_NOT_FOUND);
  if (!no_recall || !opened || !opened->has_value()) return opened;
  if (const std::uint8_t refused = refuse_reparse((*opened)->get()); refused != success)
    return std::unexpected(refused);
  return opened;
}

MaybeHandle open_step_entry_for_rename(win::HANDLE parent, std::string_view name, bool folder) {
  return relative(parent, name, win::FILE_OPEN, folder ? relative_folder_options : relative_file_options,
                  win::DELETE | win::FILE_READ_DATA | win::FILE_WRITE_DATA | win::FILE_READ_ATTRIBUTES,
                  win::FILE_SHARE_READ, win::STATUS_OBJECT_NAME_NOT_FOUND);
}

std::expected<OwnedHandle, std::uint8_t> open_child_file_for_read(win::HANDLE parent, std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos)
    return std::unexpected(stale_action);
  auto opened = nt_create_relative(parent, name, win::FILE_OPEN, relative_file_options | win::FILE_OPEN_NO_RECALL,
                                   win::SYNCHRONIZE | win::FILE_READ_DATA | win::FILE_READ_ATTRIBUTES,
                                   win::FILE_SHARE_READ, 0);
  if (!opened) return std::unexpected(access_or_space_unavailable);
  return std::move(*opened);
}

std::uint8_t rename_under_handle(win::HANDLE entry, win::HANDLE target_folder, std::string_view name) {
  std::size_t size = 0;
  auto record = rename_record<win::FILE_RENAME_INFO>(target_folder, name, size);
  if (!record) return verification_failed;
  return win::SetFileInformationByHandle(entry, win::FileRenameInfo, record->data(), static_cast<win::DWORD>(size)) ==
                 win::FALSE
             ? destination_collision
             : success;
}

std::uint8_t rename_under_handle_nt(win::HANDLE entry, win::HANDLE target_folder, std::string_view name) {
  std::size_t size = 0;
  auto record = rename_record<win::FILE_RENAME_INFORMATION>(target_folder, name, size);
  if (!record) return verification_failed;
  win::IO_STATUS_BLOCK io{};
  win::NTSTATUS status = win::NtSetInformationFile(entry, &io, record->data(), static_cast<win::ULONG>(size),
                                                   win::FileRenameInformation);
  if (status == win::STATUS_PENDING) {
    bool cancelled = false;
    for (;;) {
      const win::DWORD waited = win::WaitForSingleObject(entry, 20);
      if (waited == win::WAIT_TIMEOUT) continue;
      if (waited == win::WAIT_OBJECT_0) break;
      (void)win::CancelIoEx(entry, nullptr);
      cancelled = true;
    }
    if (cancelled) return platform_operation_failed;
    status = io.u.Status;
  }
  if (status == win::STATUS_OBJECT_NAME_COLLISION || status == status_object_name_exists) return destination_collision;
  if (status == win::STATUS_ACCESS_DENIED || status == win::STATUS_SHARING_VIOLATION || status == status_disk_full)
    return access_or_space_unavailable;
  return status < 0 ? platform_operation_failed : success;
}

std::uint8_t delete_by_handle(win::HANDLE entry) {
  win::FILE_DISPOSITION_INFO disposition{win::TRUE};
  return win::SetFileInformationByHandle(entry, win::FileDispositionInfo, &disposition, sizeof(disposition)) ==
                 win::FALSE
             ? access_or_space_unavailable
             : success;
}

std::expected<void, win::DWORD> seek_file(win::HANDLE file) {
  if (win::SetFilePointerEx(file, win::LARGE_INTEGER{}, nullptr, win::FILE_BEGIN) == win::FALSE)
    return std::unexpected(win::GetLastError());
  return {};
}

std::expected<OwnedHandle, std::uint8_t> open_by_extended_id(win::HANDLE volume_hint,
                                                             const std::array<std::uint8_t, 16>& file_id) {
  return open_by_id(volume_hint, file_id, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, identity_flags);
}

std::expected<OwnedHandle, std::uint8_t> open_by_extended_id_no_recall(win::HANDLE volume_hint,
                                                                       const std::array<std::uint8_t, 16>& file_id) {
  return open_by_id(volume_hint, file_id, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                    identity_flags | win::FILE_FLAG_OPEN_NO_RECALL);
}

std::expected<OwnedHandle, std::uint8_t> open_handle_for_identity(std::string_view path) {
  return open_path(path, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                   identity_flags | win::FILE_FLAG_OPEN_NO_RECALL, access_or_space_unavailable);
}

std::expected<OwnedHandle, std::uint8_t> open_path_for_delete(std::string_view path) {
  return open_path(path, win::DELETE | win::FILE_READ_ATTRIBUTES, 0,
                   win::FILE_FLAG_OPEN_REPARSE_POINT | win::FILE_FLAG_OPEN_NO_RECALL, recovery_area_unavailable);
}

std::expected<OwnedHandle, std::uint8_t> open_plain_folder_path(std::string_view path) {
  auto handle = open_path(path, win::FILE_LIST_DIRECTORY | win::FILE_READ_ATTRIBUTES,
                          win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, identity_flags | win::FILE_FLAG_OPEN_NO_RECALL,
                          recovery_area_unavailable);
  if (!handle) return handle;
  const auto plain = is_plain_folder(handle->get());
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return std::unexpected(verification_failed);
  return handle;
}

std::expected<std::uint32_t, std::uint8_t> query_attributes(win::HANDLE handle) {
  win::FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!info(handle, win::FileAttributeTagInfo, tag)) return std::unexpected(recovery_area_unavailable);
  return tag.FileAttributes;
}

std::expected<VolumeAndFileId, std::uint8_t> query_volume_and_file_id(win::HANDLE handle) {
  win::FILE_ID_INFO ids{};
  if (!info(handle, win::FileIdInfo, ids)) return std::unexpected(recovery_area_unavailable);
  VolumeAndFileId out;
  out.volume_serial = ids.VolumeSerialNumber;
  std::memcpy(out.file_id.data(), ids.FileId.Identifier, out.file_id.size());
  return out;
}

std::expected<IdAndCreation, std::uint8_t> query_id_and_creation(win::HANDLE handle) {
  const auto id = query_volume_and_file_id(handle);
  if (!id) return std::unexpected(id.error());
  const auto created = query_creation_time(handle);
  if (!created) return std::unexpected(created.error());
  return IdAndCreation{*id, *created};
}

std::expected<std::int64_t, std::uint8_t> query_creation_time(win::HANDLE handle) {
  win::FILE_BASIC_INFO basic{};
  if (!info(handle, win::FileBasicInfo, basic) || basic.CreationTime.QuadPart <= 0)
    return std::unexpected(verification_failed);
  return basic.CreationTime.QuadPart;
}

std::expected<std::int64_t, std::uint8_t> query_end_of_file(win::HANDLE handle) {
  win::FILE_STANDARD_INFO standard{};
  if (!info(handle, win::FileStandardInfo, standard) || standard.EndOfFile.QuadPart < 0)
    return std::unexpected(source_changed);
  return standard.EndOfFile.QuadPart;
}

std::expected<bool, std::uint8_t> is_single_link_regular_file(win::HANDLE handle) {
  win::FILE_STANDARD_INFO standard{};
  if (!info(handle, win::FileStandardInfo, standard)) return std::unexpected(verification_failed);
  const auto attributes = query_attributes(handle);
  if (!attributes) return std::unexpected(attributes.error());
  return standard.NumberOfLinks == 1 && standard.DeletePending == 0 && standard.Directory == 0 &&
         (*attributes & (win::FILE_ATTRIBUTE_DIRECTORY | win::FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

std::expected<bool, std::uint8_t> is_plain_folder(win::HANDLE handle) {
  const auto attributes = query_attributes(handle);
  if (!attributes) return std::unexpected(attributes.error());
  return (*attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0 && (*attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

std::expected<core::PlatformKey, std::uint8_t> platform_key_of_handle(win::HANDLE handle) {
  const auto id = query_volume_and_file_id(handle);
  if (!id) return std::unexpected(id.error());
  const auto attributes = query_attributes(handle);
  if (!attributes) return std::unexpected(attributes.error());
  const auto kind = (*attributes & win::FILE_ATTRIBUTE_DIRECTORY) ? core::PlatformKeyKind::folder
                                                                   : core::PlatformKeyKind::file;
  return core::make_platform_key(kind, id->volume_serial, id->file_id);
}

std::expected<std::string, std::uint8_t> query_final_path(win::HANDLE handle) {
  std::u16string buffer(512, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const win::DWORD count =
        win::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<win::DWORD>(buffer.size()), 0);
    if (count == 0 || count > 32767) return std::unexpected(recovery_area_unavailable);
    if (count < buffer.size()) {
      auto text = utf8_from_utf16(std::u16string_view(buffer.data(), count));
      if (!text) return std::unexpected(recovery_area_unavailable);
      return std::move(*text);
    }
    buffer.assign(std::size_t{count} + 1, u'\0');
  }
  return std::unexpected(recovery_area_unavailable);
}

std::uint8_t flush_destination_folder(win::HANDLE handle) {
  return win::FlushFileBuffers(handle) == win::FALSE ? destination_flush_failed : success;
}

std::uint8_t flush_handle(win::HANDLE handle) {
  return win::FlushFileBuffers(handle) == win::FALSE ? access_or_space_unavailable : success;
}

}  // namespace velmora::windows
