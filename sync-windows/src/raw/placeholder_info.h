#pragma once

// Small queries that prove what an open file or folder is: whether it is a
// placeholder and which identity the system stored in it, how much of it is
// on disk, which sync root it belongs to. Fixed buffers and a strict reading
// of the replies: a reply of an unexpected shape is never trusted partly.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "raw/api/base.h"

namespace velmora::windows {

enum class SyncRootQueryFailure : std::uint8_t { QueryFailed = 0, Malformed = 1 };
using SyncRootIdentity = std::array<std::uint8_t, 16>;

enum class PlaceholderQueryFailure : std::uint8_t { NotAPlaceholder, Malformed, QueryFailed };

struct PlaceholderInfo {
  std::vector<std::uint8_t> identity;  // 1 to 4096 bytes
  std::int64_t on_disk_size = 0;
  std::int64_t validated_size = 0;
  std::int64_t modified_size = 0;
  std::int64_t properties_size = 0;
  std::uint32_t in_sync_state = 0;
};

std::expected<SyncRootIdentity, SyncRootQueryFailure> query_sync_root_identity(win::HANDLE handle);
std::expected<std::vector<std::uint8_t>, PlaceholderQueryFailure> query_placeholder_identity(win::HANDLE handle);
std::expected<PlaceholderInfo, PlaceholderQueryFailure> query_placeholder_info(win::HANDLE handle);
// The platform's placeholder state flags; nothing when the table is absent.
std::optional<std::uint32_t> placeholder_state_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag);
// The handle's final path, "\\?\" prefix kept; 0x8007000D when it cannot be read.
std::expected<std::string, win::HRESULT> final_path_text_of_handle(win::HANDLE handle);

}  // namespace velmora::windows
