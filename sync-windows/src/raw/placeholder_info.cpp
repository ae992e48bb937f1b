#include "raw/placeholder_info.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "raw/api/cloud_files.h"
#include "raw/cloud_filter_table.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr win::DWORD sync_root_head = 1056;
constexpr win::DWORD sync_root_identity_room = 65536;
constexpr win::DWORD sync_root_buffer = sync_root_head + sync_root_identity_room;
constexpr win::DWORD placeholder_head = 60;
constexpr win::DWORD placeholder_identity_room = 4096;
constexpr win::DWORD placeholder_reply = placeholder_head + placeholder_identity_room;
constexpr std::size_t placeholder_buffer = 4160;
constexpr win::HRESULT not_a_cloud_file = win::HRESULT_FROM_WIN32(win::ERROR_NOT_A_CLOUD_FILE);
constexpr win::HRESULT placeholder_invalid_data = static_cast<win::HRESULT>(0x8007000Du);

static_assert(offsetof(win::CF_SYNC_ROOT_STANDARD_INFO, SyncRootIdentity) == sync_root_head);
static_assert(offsetof(win::CF_PLACEHOLDER_STANDARD_INFO, FileIdentity) == placeholder_head);

// Zeroed, 8-byte aligned, freed on every path.
std::unique_ptr<std::uint64_t[]> aligned_buffer(std::size_t bytes) {
  return std::make_unique<std::uint64_t[]>((bytes + 7) / 8);
}

}  // namespace

std::expected<SyncRootIdentity, SyncRootQueryFailure> query_sync_root_identity(win::HANDLE handle) {
  const CloudFilterTable* table = cloud_filter_table();
  if (table == nullptr) return std::unexpected(SyncRootQueryFailure::QueryFailed);
  const auto buffer = aligned_buffer(sync_root_buffer);
  win::DWORD returned = 0;
  if (table->CfGetSyncRootInfoByHandle(handle, win::CF_SYNC_ROOT_INFO_STANDARD, buffer.get(), sync_root_buffer,
                                       &returned) != win::S_OK)
    return std::unexpected(SyncRootQueryFailure::QueryFailed);
  const auto* info = reinterpret_cast<const win::CF_SYNC_ROOT_STANDARD_INFO*>(buffer.get());
  if (returned < sync_root_head || returned > sync_root_buffer) return std::unexpected(SyncRootQueryFailure::Malformed);
  const win::ULONG length = info->SyncRootIdentityLength;
  if (length > sync_root_identity_room || length != 16 || returned < sync_root_head + length)
    return std::unexpected(SyncRootQueryFailure::Malformed);
  SyncRootIdentity identity{};
  std::memcpy(identity.data(), reinterpret_cast<const std::uint8_t*>(buffer.get()) + sync_root_head, identity.size());
  return identity;
}

std::expected<PlaceholderInfo, PlaceholderQueryFailure> query_placeholder_info(win::HANDLE handle) {
  const CloudFilterTable* table = cloud_filter_table();
  if (table == nullptr) return std::unexpected(PlaceholderQueryFailure::QueryFailed);
  const auto buffer = aligned_buffer(placeholder_buffer);
  win::DWORD returned = 0;
  const win::HRESULT result =
      table->CfGetPlaceholderInfo(handle, win::CF_PLACEHOLDER_INFO_STANDARD, buffer.get(), placeholder_reply, &returned);
  if (result == not_a_cloud_file) return std::unexpected(PlaceholderQueryFailure::NotAPlaceholder);
  if (result != win::S_OK) return std::unexpected(PlaceholderQueryFailure::QueryFailed);
  const auto* info = reinterpret_cast<const win::CF_PLACEHOLDER_STANDARD_INFO*>(buffer.get());
  const win::ULONG length = info->FileIdentityLength;
  if (returned < placeholder_head || returned > placeholder_reply || length < 1 ||
      length > placeholder_identity_room || returned < placeholder_head + length)
    return std::unexpected(PlaceholderQueryFailure::Malformed);
  PlaceholderInfo out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.get()) + placeholder_head;
  out.identity.assign(bytes, bytes + length);
  out.on_disk_size = info->OnDiskDataSize.QuadPart;
  out.validated_size = info->ValidatedDataSize.QuadPart;
  out.modified_size = info->ModifiedDataSize.QuadPart;
  out.properties_size = info->PropertiesSize.QuadPart;
  out.in_sync_state = static_cast<std::uint32_t>(info->InSyncState);
  return out;
}

std::expected<std::vector<std::uint8_t>, PlaceholderQueryFailure> query_placeholder_identity(win::HANDLE handle) {
  auto info = query_placeholder_info(handle);
  if (!info) return std::unexpected(info.error());
  return std::move(info->identity);
}

std::optional<std::uint32_t> placeholder_state_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag) {
  const CloudFilterTable* table = cloud_filter_table();
  if (table == nullptr) return std::nullopt;
  return table->CfGetPlaceholderStateFromAttributeTag(attributes, reparse_tag);
}

std::expected<std::string, win::HRESULT> final_path_text_of_handle(win::HANDLE handle) {
  constexpr win::DWORD units = 4096;
  std::u16string buffer(units, u'\0');
  const win::DWORD count = win::GetFinalPathNameByHandleW(handle, buffer.data(), units, 0);
  if (count == 0 || count >= units) return std::unexpected(placeholder_invalid_data);
  return utf8_from_utf16_lossy(std::u16string_view(buffer.data(), count));
}

}  // namespace velmora::windows
