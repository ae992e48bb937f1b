#include "preservation/tree_copy.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "preservation/native_operations.h"
#include "raw/api/files.h"
#include "raw/api/native.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

using namespace preservation_code;

constexpr std::size_t listing_bytes = 4096;
constexpr std::size_t chunk_bytes = 65536;
constexpr std::string_view leaf_tag = "r9-directory-leaf-v1";
constexpr std::string_view accumulator_two_tag = "r9-directory-accumulator-two-v1";
constexpr std::string_view digest_tag = "r9-directory-digest-v1";

bool dot_entry(std::string_view name) { return name == "." || name == ".."; }

// The source entry of a walk: by kind, read access, share read.
std::optional<OwnedHandle> open_source_entry(win::HANDLE parent, std::string_view name, bool folder) {
  auto opened = nt_create_relative(parent, name, win::FILE_OPEN, folder ? relative_folder_options : relative_file_options,
                                   win::SYNCHRONIZE | win::FILE_READ_DATA | win::FILE_READ_ATTRIBUTES,
                                   win::FILE_SHARE_READ, 0);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

bool rewind(win::HANDLE file) { return seek_file(file).has_value(); }

// Reads the file from its start in 64 KiB chunks into `feed`; false on a failed read.
template <class Feed>
bool read_all(win::HANDLE file, std::vector<std::uint8_t>& buffer, Feed&& feed) {
  for (;;) {
    win::DWORD got = 0;
    if (win::ReadFile(file, buffer.data(), static_cast<win::DWORD>(buffer.size()), &got, nullptr) == win::FALSE)
      return false;
    if (got == 0) return true;
    if (!feed(std::span<const std::uint8_t>(buffer.data(), got))) return false;
  }
}

struct CopyFrame {
  win::HANDLE source;
  win::HANDLE destination;
  OwnedHandle owned_source;
  OwnedHandle owned_destination;
  std::size_t depth = 0;
  bool restart = true;
};

struct DigestFrame {
  win::HANDLE handle;
  OwnedHandle owned;
  std::u16string name;
  std::size_t depth = 0;
  bool restart = true;
  std::uint64_t count = 0;
  core::Digest32 first{};
  core::Digest32 second{};
};

core::Digest32 folder_digest(const DigestFrame& frame) {
  core::Sha256Writer writer;
  writer.tag(digest_tag).u64_be(frame.count).bytes(frame.first).bytes(frame.second);
  return writer.finish();
}

bool account(DigestFrame& frame, const core::Digest32& leaf) {
  if (frame.count == UINT64_MAX) return false;
  accumulate_u256(frame.first, leaf);
  core::Sha256Writer two;
  two.tag(accumulator_two_tag).bytes(leaf);
  accumulate_u256(frame.second, two.finish());
  ++frame.count;
  return true;
}

}  // namespace

std::expected<std::variant<DirectoryEntry, EndOfFolder>, std::uint8_t> read_next_directory_entry(win::HANDLE folder,
                                                                                                 bool& restart) {
  std::array<std::uint64_t, listing_bytes / 8> buffer{};
  win::IO_STATUS_BLOCK status{};
  const win::NTSTATUS result =
      win::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status, buffer.data(), listing_bytes,
                                win::FileIdBothDirectoryInformation, win::TRUE, nullptr, static_cast<win::BOOLEAN>(restart));
  restart = false;
  if (result == win::STATUS_NO_MORE_FILES) return EndOfFolder{};
  if (result < 0) return std::unexpected(verification_failed);
  const auto* entry = reinterpret_cast<const win::FILE_ID_BOTH_DIR_INFORMATION*>(buffer.data());
  constexpr std::size_t fixed = offsetof(win::FILE_ID_BOTH_DIR_INFORMATION, FileName);
  const std::size_t length = entry->FileNameLength;
  if (length == 0 || length % 2 != 0 || length > listing_bytes - fixed) return std::unexpected(verification_failed);
  auto name = utf8_from_utf16(std::u16string_view(entry->FileName, length / 2));
  if (!name) return std::unexpected(verification_failed);
  return DirectoryEntry{std::move(*name), (entry->FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0,
                        (entry->FileAttributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0};
}

std::uint8_t copy_file_content(win::HANDLE source, win::HANDLE destination) {
  if (!rewind(source)) return source_changed;
  std::vector<std::uint8_t> buffer(chunk_bytes);
  bool write_failed = false;
  const bool read = read_all(source, buffer, [&](std::span<const std::uint8_t> chunk) {
    win::DWORD put = 0;
    if (win::WriteFile(destination, chunk.data(), static_cast<win::DWORD>(chunk.size()), &put, nullptr) == win::FALSE ||
        put != chunk.size()) {
      write_failed = true;
      return false;
    }
    return true;
  });
  if (write_failed) return access_or_space_unavailable;
  if (!read) return source_changed;
  return win::FlushFileBuffers(destination) == win::FALSE ? access_or_space_unavailable : success;
}

std::uint8_t copy_tree(win::HANDLE source_folder, win::HANDLE destination_folder) {
  std::vector<std::unique_ptr<CopyFrame>> stack;
  stack.push_back(std::make_unique<CopyFrame>(CopyFrame{source_folder, destination_folder, {}, {}, 0, true}));
  while (!stack.empty()) {
    CopyFrame& top = *stack.back();
    const auto next = read_next_directory_entry(top.source, top.restart);
    if (!next) return next.error();
    if (std::holds_alternative<EndOfFolder>(*next)) {
      if (win::FlushFileBuffers(top.destination) == win::FALSE) return access_or_space_unavailable;
      stack.pop_back();
      continue;
    }
    const auto& entry = std::get<DirectoryEntry>(*next);
    if (dot_entry(entry.name)) continue;
    if (!is_valid_component(entry.name) || entry.reparse) return verification_failed;
    if (entry.folder && top.depth + 1 > max_tree_depth) return verification_failed;
    auto source = open_source_entry(top.source, entry.name, entry.folder);
    if (!source) return source_changed;
    const auto source_attributes = query_attributes(source->get());
    if (!source_attributes) return recovery_area_unavailable;
    if (((*source_attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0) != entry.folder ||
        (*source_attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return recovery_area_unavailable;
    auto created = create_child_new(top.destination, entry.name, entry.folder);
    if (!created) return created.error();
    if (!created->has_value()) return destination_collision;
    OwnedHandle destination = std::move(**created);
    const auto destination_attributes = query_attributes(destination.get());
    if (!destination_attributes) return recovery_area_unavailable;
    const bool made_folder = (*destination_attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (entry.folder) {
      if (!made_folder || (*destination_attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return verification_failed;
      auto frame = std::make_unique<CopyFrame>();
      frame->source = source->get();
      frame->destination = destination.get();
      frame->owned_source = std::move(*source);
      frame->owned_destination = std::move(destination);
      frame->depth = top.depth + 1;
      stack.push_back(std::move(frame));
      continue;
    }
    if (made_folder) return verification_failed;
    if (const std::uint8_t copied = copy_file_content(source->get(), destination.get()); copied != success)
      return copied;
  }
  return success;
}

std::expected<ContentDigests, std::uint8_t> content_digests(win::HANDLE file, const std::function<bool()>& go_on) {
  const auto attributes = query_attributes(file);
  if (!attributes) return std::unexpected(attributes.error());
  if ((*attributes & win::FILE_ATTRIBUTE_DIRECTORY) && !(*attributes & win::FILE_ATTRIBUTE_REPARSE_POINT))
    return std::unexpected(verification_failed);
  const auto again = query_attributes(file);
  if (!again) return std::unexpected(again.error());
  if (*again & win::FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(verification_failed);
  if (!rewind(file)) return std::unexpected(verification_failed);
  if (go_on && !go_on()) return std::unexpected(cancelled);
  core::Sha256 sha;
  core::Md5 md5;
  std::uint64_t length = 0;
  bool overflow = false;
  bool stopped = false;
  std::vector<std::uint8_t> buffer(chunk_bytes);
  if (!read_all(file, buffer, [&](std::span<const std::uint8_t> chunk) {
        sha.update(chunk);
        md5.update(chunk);
        if (length > UINT64_MAX - chunk.size()) overflow = true;
        length += chunk.size();
        // Looked at again before the next read.
        if (!overflow && go_on && !go_on()) stopped = true;
        return !overflow && !stopped;
      }))
    return std::unexpected(stopped ? cancelled : overflow ? verification_failed : access_or_space_unavailable);
  const auto end = query_end_of_file(file);
  if (!end) return std::unexpected(end.error());
  if (static_cast<std::uint64_t>(*end) != length) return std::unexpected(verification_failed);
  return ContentDigests{sha.finish(), md5.finish(), length};
}

namespace {

std::expected<core::Digest32, std::uint8_t> file_sha256(win::HANDLE file) {
  if (!rewind(file)) return std::unexpected(source_changed);
  core::Sha256 sha;
  std::vector<std::uint8_t> buffer(chunk_bytes);
  if (!read_all(file, buffer, [&](std::span<const std::uint8_t> chunk) {
        sha.update(chunk);
        return true;
      }))
    return std::unexpected(source_changed);
  return sha.finish();
}

}  // namespace

std::expected<std::string, std::uint8_t> tree_digest_hex(win::HANDLE handle, bool folder) {
  if (!folder) {
    const auto digest = file_sha256(handle);
    if (!digest) return std::unexpected(digest.error());
    return core::hex_lower(*digest);
  }
  std::vector<std::unique_ptr<DigestFrame>> stack;
  stack.push_back(std::make_unique<DigestFrame>());
  stack.back()->handle = handle;
  while (true) {
    DigestFrame& top = *stack.back();
    const auto next = read_next_directory_entry(top.handle, top.restart);
    if (!next) return std::unexpected(next.error());
    if (std::holds_alternative<EndOfFolder>(*next)) {
      const core::Digest32 digest = folder_digest(top);
      if (stack.size() == 1) return core::hex_lower(digest);
      const core::Digest32 leaf = directory_leaf_digest(top.name, 1, 0, digest);
      stack.pop_back();
      if (!account(*stack.back(), leaf)) return std::unexpected(verification_failed);
      continue;
    }
    const auto& entry = std::get<DirectoryEntry>(*next);
    if (dot_entry(entry.name)) continue;
    if (!is_valid_component(entry.name) || entry.reparse) return std::unexpected(verification_failed);
    if (entry.folder && top.depth + 1 > max_tree_depth) return std::unexpected(verification_failed);
    auto opened = open_source_entry(top.handle, entry.name, entry.folder);
    if (!opened) return std::unexpected(source_changed);
    const auto attributes = query_attributes(opened->get());
    if (!attributes) return std::unexpected(attributes.error());
    if (((*attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0) != entry.folder)
      return std::unexpected(verification_failed);
    const std::u16string name = *utf16_from_utf8(entry.name);
    if (entry.folder) {
      auto frame = std::make_unique<DigestFrame>();
      frame->handle = opened->get();
      frame->owned = std::move(*opened);
      frame->name = name;
      frame->depth = top.depth + 1;
      stack.push_back(std::move(frame));
      continue;
    }
    const auto digest = file_sha256(opened->get());
    if (!digest) return std::unexpected(digest.error());
    const auto end = query_end_of_file(opened->get());
    if (!end) return std::unexpected(end.error());
    opened->reset();
    if (!account(top, directory_leaf_digest(name, 0, static_cast<std::uint64_t>(*end), *digest)))
      return std::unexpected(verification_failed);
  }
}

core::Digest32 directory_leaf_digest(std::u16string_view name, std::uint8_t kind, std::uint64_t size,
                                     const core::Digest32& digest) {
  core::Sha256Writer writer;
  writer.tag(leaf_tag).u32_be(static_cast<std::uint32_t>(name.size() * 2));
  for (const char16_t unit : name) writer.u8(static_cast<std::uint8_t>(unit & 0xFF)).u8(static_cast<std::uint8_t>(unit >> 8));
  writer.u8(kind).u64_be(size).bytes(digest);
  return writer.finish();
}

void accumulate_u256(core::Digest32& accumulator, const core::Digest32& value) {
  unsigned carry = 0;
  for (std::size_t i = accumulator.size(); i-- > 0;) {
    const unsigned sum = unsigned{accumulator[i]} + unsigned{value[i]} + carry;
    accumulator[i] = static_cast<std::uint8_t>(sum & 0xFF);
    carry = sum >> 8;
  }
}

}  // namespace velmora::windows
