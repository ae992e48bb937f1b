#include "placeholders/native_opens.h"

#include <cstring>
#include <limits>

#include "broken_invariant.h"
#include "raw/api/base.h"
#include "raw/placeholder_info.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr win::ACCESS_MASK read_access = win::SYNCHRONIZE | win::FILE_READ_ATTRIBUTES;
constexpr win::ACCESS_MASK write_access =
    win::SYNCHRONIZE | win::FILE_WRITE_ATTRIBUTES | win::FILE_READ_ATTRIBUTES | win::FILE_WRITE_DATA;
constexpr win::DWORD by_id_flags = win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT | 0x00400000;
constexpr win::DWORD share_all = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
constexpr std::size_t usn_buffer = 65536;

std::optional<std::uint8_t> classify_open_status(win::NTSTATUS status) {
  switch (status) {
    case win::STATUS_OBJECT_NAME_NOT_FOUND:
    case win::STATUS_OBJECT_PATH_NOT_FOUND:
      return open_failure::not_found;
    case win::STATUS_SHARING_VIOLATION:
      return open_failure::sharing_violation;
    case win::STATUS_INVALID_HANDLE:
    case win::STATUS_INVALID_PARAMETER:
    case win::STATUS_OBJECT_TYPE_MISMATCH:
    case win::STATUS_NOT_A_DIRECTORY:
      return open_failure::refused;
    case win::STATUS_SUCCESS:
      return std::nullopt;
    default:
      return open_failure::other;
  }
}

template <class T>
std::expected<T, std::uint8_t> information(PlaceholderPort& port, win::HANDLE handle, win::FILE_INFO_BY_HANDLE_CLASS cls) {
  T value{};
  if (!port.get_file_information(handle, cls, &value, sizeof(T))) return std::unexpected(std::uint8_t{1});
  return value;
}

std::uint64_t byte_swapped(std::uint64_t v) { return __builtin_bswap64(v); }

template <class T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Answers of a probe over one native handle.
std::expected<ProbeAttributes, ProbeFailure> attributes_of(PlaceholderPort& port, win::HANDLE h, std::uint64_t token) {
  const auto tag = information<win::FILE_ATTRIBUTE_TAG_INFO>(port, h, win::FileAttributeTagInfo);
  if (!tag) return std::unexpected(ProbeFailure::failed);
  return ProbeAttributes{token, tag->FileAttributes, tag->ReparseTag};
}

std::expected<ProbeMetadata, ProbeFailure> metadata_of(PlaceholderPort& port, win::HANDLE h, std::uint64_t token) {
  const auto standard = information<win::FILE_STANDARD_INFO>(port, h, win::FileStandardInfo);
  if (!standard) return std::unexpected(ProbeFailure::failed);
  const auto basic = information<win::FILE_BASIC_INFO>(port, h, win::FileBasicInfo);
  if (!basic) return std::unexpected(ProbeFailure::failed);
  if (basic->CreationTime.QuadPart < 0 || basic->LastWriteTime.QuadPart < 0) return std::unexpected(ProbeFailure::refused);
  return ProbeMetadata{token,
                       standard->EndOfFile.QuadPart,
                       basic->CreationTime.QuadPart,
                       basic->LastWriteTime.QuadPart,
                       standard->NumberOfLinks,
                       standard->DeletePending != 0,
                       standard->Directory != 0};
}

std::expected<ProbePlaceholderInfo, ProbeFailure> placeholder_info_of(win::HANDLE h, std::uint64_t token) {
  auto info = query_placeholder_info(h);
  if (!info) {
    if (info.error() == PlaceholderQueryFailure::QueryFailed) return std::unexpected(ProbeFailure::failed);
    return std::unexpected(ProbeFailure::refused);
  }
  ProbeInSync in_sync = ProbeInSync::invalid;
  if (info->in_sync_state == static_cast<std::uint32_t>(win::CF_IN_SYNC_STATE_IN_SYNC)) in_sync = ProbeInSync::in_sync;
  if (info->in_sync_state == static_cast<std::uint32_t>(win::CF_IN_SYNC_STATE_NOT_IN_SYNC))
    in_sync = ProbeInSync::not_in_sync;
  return ProbePlaceholderInfo{token,         std::move(info->identity), info->on_disk_size, info->validated_size,
                              info->modified_size, info->properties_size,  in_sync};
}

std::expected<ProbeFileIds, ProbeFailure> file_ids_of(PlaceholderPort& port, win::HANDLE h, std::uint64_t token) {
  const auto ids = information<win::FILE_ID_INFO>(port, h, win::FileIdInfo);
  if (!ids) return std::unexpected(ProbeFailure::failed);
  const auto tag = information<win::FILE_ATTRIBUTE_TAG_INFO>(port, h, win::FileAttributeTagInfo);
  if (!tag) return std::unexpected(ProbeFailure::failed);
  ProbeFileIds out{token, ids->VolumeSerialNumber, {}, (tag->FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0};
  std::memcpy(out.file_id.data(), ids->FileId.Identifier, out.file_id.size());
  return out;
}

std::expected<std::uint32_t, ProbeFailure> state_of(std::uint64_t token, const ProbeAttributes& attributes) {
  if (attributes.token != token) return std::unexpected(ProbeFailure::refused);
  const auto state = placeholder_state_from_attributes(attributes.attributes, attributes.reparse_tag);
  if (!state) return std::unexpected(ProbeFailure::failed);
  return *state;
}

std::expected<ProbeName, ProbeFailure> name_of(PlaceholderPort& port, win::HANDLE h, std::uint64_t token) {
  auto name = read_leaf_name(port, h);
  if (!name)
    return std::unexpected(name.error() == name_failure::malformed ? ProbeFailure::refused : ProbeFailure::failed);
  return ProbeName{token, std::move(*name)};
}

ProbeFailure usn_probe_failure(std::uint8_t failure) {
  return failure == usn_failure::malformed ? ProbeFailure::refused : ProbeFailure::failed;
}

}  // namespace

NameComparison names_equal_ignore_case(std::string_view a, std::string_view b) {
  const auto wide_a = utf16_from_utf8(a);
  const auto wide_b = utf16_from_utf8(b);
  if (!wide_a || !wide_b) return NameComparison::failed;
  constexpr auto int_max = static_cast<std::size_t>(std::numeric_limits<int>::max());
  ensure(wide_a->size() <= int_max && wide_b->size() <= int_max, "compared names fit the platform's count");
  const int answer = win::CompareStringOrdinal(wide_a->data(), static_cast<int>(wide_a->size()), wide_b->data(),
                                               static_cast<int>(wide_b->size()), win::TRUE);
  if (answer == 0) return NameComparison::failed;
  return answer == win::CSTR_EQUAL ? NameComparison::equal : NameComparison::not_equal;
}

std::expected<HandleToken, std::uint8_t> open_child_relative(HandleTable& table, HandleToken parent,
                                                             std::string_view name, OpenMode mode) {
  auto wide = utf16_from_utf8(name);
  // A UNICODE_STRING counts bytes in 16 bits.
  if (!wide || wide->size() >= 32768) return std::unexpected(open_failure::refused);
  auto lock = table.lock();
  const auto parent_handle = table.lookup_locked(parent);
  if (!parent_handle) return std::unexpected(open_failure::refused);
  const bool write = mode == OpenMode::write;
  NativeOpenRequest request(std::move(*wide), *parent_handle, write ? write_access : read_access,
                            write ? 0 : win::FILE_SHARE_READ | win::FILE_SHARE_WRITE);
  PlaceholderPort& port = table.port();
  win::NTSTATUS status = port.nt_create_file(request);
  if (status == win::STATUS_PENDING) {
    if (!win::usable_handle(request.handle) || !win::NT_SUCCESS(port.wait_for_handle(request))) {
      table.close_table_locked();
      return std::unexpected(open_failure::refused);
    }
    status = request.io_status.u.Status;
    if (status == win::STATUS_PENDING) {
      port.close_handle(request.handle);
      return std::unexpected(open_failure::other);
    }
  }
  if (const auto failure = classify_open_status(status)) {
    if (win::usable_handle(request.handle)) port.close_handle(request.handle);
    return std::unexpected(*failure);
  }
  if (!win::usable_handle(request.handle)) {
    table.close_table_locked();
    return std::unexpected(open_failure::refused);
  }
  return table.register_locked(request.handle);
}

std::expected<InspectionOutcome, std::uint8_t> open_by_volume_and_file_id(std::u16string_view volume_path,
                                                                          std::int64_t file_id) {
  constexpr std::u16string_view volume_prefix = u"\\\\?\\Volume{";
  if (volume_path.size() >= 128 || volume_path.size() <= volume_prefix.size() || !volume_path.starts_with(volume_prefix) ||
      !volume_path.ends_with(u'}') || volume_path.find(u'\0') != std::u16string_view::npos)
    return std::unexpected(open_failure::refused);
  const std::u16string path(volume_path);
  const win::HANDLE volume = win::CreateFileW(path.c_str(), 0, share_all, nullptr, win::OPEN_EXISTING, by_id_flags, nullptr);
  if (!win::usable_handle(volume)) return std::unexpected(open_failure::other);
  win::FILE_ID_DESCRIPTOR descriptor{};
  descriptor.dwSize = sizeof(win::FILE_ID_DESCRIPTOR);
  descriptor.Type = win::FileIdType;
  descriptor.u.FileId = win::large_integer(file_id);
  const win::HANDLE item =
      win::OpenFileById(volume, &descriptor, win::FILE_READ_ATTRIBUTES, share_all, nullptr, by_id_flags);
  if (!win::usable_handle(item)) {
    win::CloseHandle(volume);
    return std::unexpected(open_failure::other);
  }
  const auto port = windows_placeholder_port();
  std::expected<InspectionOutcome, std::uint8_t> result = std::unexpected(open_failure::other);
  if (const auto name = leaf_name_utf8(*port, item)) {
    BorrowedHandleProbe probe(*port, item, 1);
    result = inspect_exact_path_for_shell(probe, 1, 1, *name);
  }
  win::CloseHandle(item);
  win::CloseHandle(volume);
  return result;
}

std::expected<std::vector<std::string>, std::uint8_t> final_path_components(PlaceholderPort& port, win::HANDLE handle) {
  std::u16string buffer(32768, u'\0');
  const win::DWORD count = port.get_final_path_name(handle, buffer.data(), buffer.size());
  if (count < 1 || count > 32767) return std::unexpected(name_failure::call_failed);
  return split_final_path(std::u16string_view(buffer.data(), count));
}

std::expected<std::int64_t, std::uint8_t> read_file_usn(PlaceholderPort& port, win::HANDLE handle) {
  std::vector<std::uint64_t> buffer(usn_buffer / 8, 0);
  win::READ_FILE_USN_DATA input{2, 3};
  win::DWORD returned = 0;
  DeviceControlRequest request{handle, &input, buffer.data(), &returned, nullptr, win::FSCTL_READ_FILE_USN_DATA,
                               sizeof(input), static_cast<win::DWORD>(usn_buffer)};
  if (!port.device_io_control(request)) return std::unexpected(usn_failure::call_failed);
  if (returned > usn_buffer) return std::unexpected(usn_failure::malformed);
  return parse_file_usn_record({reinterpret_cast<const std::uint8_t*>(buffer.data()), returned});
}

std::expected<std::uint64_t, std::uint8_t> query_journal_id(PlaceholderPort& port, win::HANDLE volume) {
  win::USN_JOURNAL_DATA_V2 data{};
  win::DWORD returned = 0;
  DeviceControlRequest request{volume, nullptr, &data, &returned, nullptr, win::FSCTL_QUERY_USN_JOURNAL, 0,
                               sizeof(data)};
  if (!port.device_io_control(request)) return std::unexpected(usn_failure::call_failed);
  if (returned != 56 && returned != 64 && returned != 80) return std::unexpected(usn_failure::malformed);
  return byte_swapped(data.UsnJournalID);
}

std::optional<ParsedPlatformKey> parse_platform_key(std::span<const std::uint8_t> bytes) {
  const auto kind = core::check_platform_key(bytes);
  if (!kind) return std::nullopt;
  ParsedPlatformKey out;
  for (std::size_t i = 8; i < 16; ++i) out.volume_serial = (out.volume_serial << 8) | bytes[i];
  std::memcpy(out.file_id.data(), bytes.data() + 16, 16);
  out.kind = *kind;
  return out;
}

// ---- the token probe ----

std::expected<std::uint64_t, ChildOpen> TokenItemProbe::open_child(std::uint64_t parent, std::string_view name) {
  const auto token = open_child_relative(*table_, parent, name, OpenMode::read);
  if (token) return *token;
  if (token.error() == open_failure::not_found) return std::unexpected(ChildOpen::absent);
  if (token.error() == open_failure::refused) return std::unexpected(ChildOpen::refused);
  return std::unexpected(ChildOpen::failed);
}

std::expected<ProbeName, ProbeFailure> TokenItemProbe::read_name(std::uint64_t token) {
  const auto r = table_->with_handle(token, [&](win::HANDLE h) { return name_of(table_->port(), h, token); });
  return r ? *r : std::unexpected(ProbeFailure::refused);
}

std::expected<ProbeAttributes, ProbeFailure> TokenItemProbe::read_attribute_tag(std::uint64_t token) {
  const auto r = table_->with_handle(token, [&](win::HANDLE h) { return attributes_of(table_->port(), h, token); });
  return r ? *r : std::unexpected(ProbeFailure::refused);
}

std::expected<std::uint32_t, ProbeFailure> TokenItemProbe::placeholder_state(std::uint64_t token,
                                                                              const ProbeAttributes& attributes) {
  const auto r = table_->with_handle(token, [&](win::HANDLE) { return state_of(token, attributes); });
  return r ? *r : std::unexpected(ProbeFailure::refused);
}

std::expected<ProbeMetadata, ProbeFailure> TokenItemProbe::read_metadata(std::uint64_t token) {
  const auto r = table_->with_handle(token, [&](win::HANDLE h) { return metadata_of(table_->port(), h, token); });
  return r ? *r : std::unexpected(ProbeFailure::refused);
}

std::expected<ProbePlaceholderInfo, ProbeFailure> TokenItemProbe::read_placeholder_info(std::uint64_t token) {
  const auto r = table_->with_handle(token, [&](win::HANDLE h) { return placeholder_info_of(h, token); });
  return r ? *r : std::unexpected(ProbeFailure::refused);
}

std::expected<ProbeFileIds, ProbeFailure> TokenItemProbe::read_file_ids(std::uint64_t token) {
  const auto r = table_->with_handle(token, [&](win::HANDLE h) { return file_ids_of(table_->port(), h, token); });
  return r ? *r : std::unexpected(ProbeFailure::refused);
}

std::expected<ProbeUsn, ProbeFailure> TokenItemProbe::read_usn(std::uint64_t token, std::uint64_t parent) {
  auto lock = table_->lock();
  const auto item = table_->lookup_locked(token);
  const auto folder = table_->lookup_locked(parent);
  if (!item || !folder) return std::unexpected(ProbeFailure::refused);
  PlaceholderPort& port = table_->port();
  // The journal is read on both sides of the record, so a reset between is noticed.
  const auto before = query_journal_id(port, *folder);
  if (!before) return std::unexpected(usn_probe_failure(before.error()));
  if (*before == 0) return std::unexpected(ProbeFailure::refused);
  const auto usn = read_file_usn(port, *item);
  if (!usn) return std::unexpected(usn_probe_failure(usn.error()));
  const auto after = query_journal_id(port, *folder);
  if (!after) return std::unexpected(usn_probe_failure(after.error()));
  if (*usn == 0 || *after != *before) return std::unexpected(ProbeFailure::refused);
  return ProbeUsn{token, *usn, true, *before};
}

void TokenItemProbe::release(std::uint64_t token) { table_->close_token(token); }

// ---- the borrowed-handle probe ----

std::expected<std::uint64_t, ChildOpen> BorrowedHandleProbe::open_child(std::uint64_t, std::string_view) {
  return std::unexpected(ChildOpen::refused);
}

std::expected<ProbeName, ProbeFailure> BorrowedHandleProbe::read_name(std::uint64_t token) {
  if (token != token_) return std::unexpected(ProbeFailure::refused);
  return name_of(port_, handle_, token);
}

std::expected<ProbeAttributes, ProbeFailure> BorrowedHandleProbe::read_attribute_tag(std::uint64_t token) {
  if (token != token_) return std::unexpected(ProbeFailure::refused);
  return attributes_of(port_, handle_, token);
}

std::expected<std::uint32_t, ProbeFailure> BorrowedHandleProbe::placeholder_state(std::uint64_t token,
                                                                                  const ProbeAttributes& attributes) {
  if (token != token_) return std::unexpected(ProbeFailure::refused);
  return state_of(token, attributes);
}

std::expected<ProbeMetadata, ProbeFailure> BorrowedHandleProbe::read_metadata(std::uint64_t token) {
  if (token != token_) return std::unexpected(ProbeFailure::refused);
  return metadata_of(port_, handle_, token);
}

std::expected<ProbePlaceholderInfo, ProbeFailure> BorrowedHandleProbe::read_placeholder_info(std::uint64_t token) {
  if (token != token_) return std::unexpected(ProbeFailure::refused);
  return placeholder_info_of(handle_, token);
}

std::expected<ProbeFileIds, ProbeFailure> BorrowedHandleProbe::read_file_ids(std::uint64_t token) {
  if (token != token_) return std::unexpected(ProbeFailure::refused);
  return file_ids_of(port_, handle_, token);
}

std::expected<ProbeUsn, ProbeFailure> BorrowedHandleProbe::read_usn(std::uint64_t token, std::uint64_t) {
  if (token != token_) return std::unexpected(ProbeFailure::refused);
  const auto usn = read_file_usn(port_, handle_);
  if (!usn) return std::unexpected(usn_probe_failure(usn.error()));
  if (*usn == 0) return std::unexpected(ProbeFailure::refused);
  return ProbeUsn{token, *usn, false, 0};
}

void BorrowedHandleProbe::release(std::uint64_t) {}

}  // namespace velmora::windows
