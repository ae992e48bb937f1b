#pragma once

// Folders read one entry at a time, file content copied in 64 KiB chunks,
// and whole trees copied depth first below an existing destination folder;
// plus the content digests of a file and the order-independent digest of a
// folder tree. Only open handles are used and no reparse point is followed.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "model/digest.h"
#include "raw/api/base.h"

namespace velmora::windows {

inline constexpr std::size_t max_tree_depth = 128;

struct DirectoryEntry {
  std::string name;
  bool folder = false;
  bool reparse = false;
};
struct EndOfFolder {};

// "." and ".." come back like any entry; `restart` is cleared after the call.
std::expected<std::variant<DirectoryEntry, EndOfFolder>, std::uint8_t> read_next_directory_entry(win::HANDLE folder,
                                                                                                 bool& restart);
std::uint8_t copy_file_content(win::HANDLE source, win::HANDLE destination);
std::uint8_t copy_tree(win::HANDLE source_folder, win::HANDLE destination_folder);

struct ContentDigests {
  core::Digest32 sha256{};
  core::Digest16 md5{};
  std::uint64_t length = 0;
};
// `go_on`, when given, is asked before every read; false ends with 0
// ("cancelled").
std::expected<ContentDigests, std::uint8_t> content_digests(win::HANDLE file,
                                                            const std::function<bool()>& go_on = {});
std::expected<std::string, std::uint8_t> tree_digest_hex(win::HANDLE handle, bool folder);

core::Digest32 directory_leaf_digest(std::u16string_view name, std::uint8_t kind, std::uint64_t size,
                                     const core::Digest32& digest);
void accumulate_u256(core::Digest32& accumulator, const core::Digest32& value);

}  // namespace velmora::windows
