#pragma once

// The replies of single-handle calls, checked before use: the leaf name as
// the file system stores it, the final path split into names, a USN record.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "raw/placeholder_port.h"

namespace velmora::windows {

namespace name_failure {
inline constexpr std::uint8_t call_failed = 1;
inline constexpr std::uint8_t malformed = 3;
}  // namespace name_failure

std::expected<std::u16string, std::uint8_t> read_leaf_name(PlaceholderPort& port, win::HANDLE handle);
std::expected<std::string, std::uint8_t> leaf_name_utf8(PlaceholderPort& port, win::HANDLE handle);

// "\\?\C:\Sync\a" gives C:, Sync, a; "\\?\UNC\srv\share\a" gives UNC, srv, share, a.
std::expected<std::vector<std::string>, std::uint8_t> split_final_path(std::u16string_view final_path);

namespace usn_failure {
inline constexpr std::uint8_t call_failed = 0;
inline constexpr std::uint8_t malformed = 1;
}  // namespace usn_failure

// Checks the record field by field before its USN is used.
std::expected<std::int64_t, std::uint8_t> parse_file_usn_record(std::span<const std::uint8_t> reply);

}  // namespace velmora::windows
