#include "raw/handle_replies.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "raw/api/files.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {
constexpr std::size_t leaf_name_buffer_bytes = 65536;
constexpr std::size_t usn_reply_limit = 65536;

template <class T>
T usn_field_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}
}  // namespace

std::expected<std::u16string, std::uint8_t> read_leaf_name(PlaceholderPort& port, win::HANDLE handle) {
  std::vector<std::uint64_t> buffer(leaf_name_buffer_bytes / 8, 0);
  if (!port.get_file_information(handle, win::FileNormalizedNameInfo, buffer.data(), leaf_name_buffer_bytes))
    return std::unexpected(name_failure::call_failed);
  const auto* info = reinterpret_cast<const win::FILE_NAME_INFO*>(buffer.data());
  const win::DWORD bytes = info->FileNameLength;
  if (bytes % 2 != 0 || bytes < 1 || bytes > 65532) return std::unexpected(name_failure::malformed);
  const std::u16string_view full(info->FileName, bytes / 2);
  const auto slash = full.rfind(u'\\');
  const std::u16string_view leaf = slash == std::u16string_view::npos ? full : full.substr(slash + 1);
  if (leaf.empty() || leaf.size() > 255 || leaf.find_first_of(std::u16string_view(u"\0/\\", 3)) != std::u16string_view::npos)
    return std::unexpected(name_failure::malformed);
  return std::u16string(leaf);
}

std::expected<std::string, std::uint8_t> leaf_name_utf8(PlaceholderPort& port, win::HANDLE handle) {
  const auto leaf = read_leaf_name(port, handle);
  if (!leaf) return std::unexpected(leaf.error());
  const auto text = utf8_from_utf16(*leaf);
  if (!text || text->find_first_of(std::string_view("\0/\\", 3)) != std::string::npos)
    return std::unexpected(name_failure::malformed);
  return *text;
}

std::expected<std::vector<std::string>, std::uint8_t> split_final_path(std::u16string_view final_path) {
  const auto text = utf8_from_utf16(final_path);
  if (!text) return std::unexpected(name_failure::malformed);
  std::string_view rest = *text;
  std::string path;
  if (rest.starts_with("\\\\?\\UNC\\"))
    path = "UNC\\" + std::string(rest.substr(8));
  else if (rest.starts_with("\\\\?\\"))
    path = std::string(rest.substr(4));
  else
    return std::unexpected(name_failure::malformed);
  std::vector<std::string> components;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\') continue;
    std::string piece = path.substr(start, i - start);
    if (piece.empty() || piece == "." || piece == "..") return std::unexpected(name_failure::malformed);
    components.push_back(std::move(piece));
    start = i + 1;
  }
  return components;
}

std::expected<std::int64_t, std::uint8_t> parse_file_usn_record(std::span<const std::uint8_t> reply) {
  const auto malformed = std::unexpected(usn_failure::malformed);
  if (reply.size() < 8 || reply.size() > usn_reply_limit) return malformed;
  const auto length = usn_field_at<std::uint32_t>(reply, 0);
  const auto major = usn_field_at<std::uint16_t>(reply, 4);
  const auto minor = usn_field_at<std::uint16_t>(reply, 6);
  if (length != reply.size() || length % 8 != 0 || minor != 0) return malformed;
  std::size_t fixed = 0;
  std::size_t usn_at = 0;
  std::size_t name_length_at = 0;
  if (major == 2) {
    fixed = 60, usn_at = 24, name_length_at = 56;
  } else if (major == 3) {
    fixed = 76, usn_at = 40, name_length_at = 72;
  } else {
    return malformed;
  }
  if (length < fixed) return malformed;
  const auto name_length = usn_field_at<std::uint16_t>(reply, name_length_at);
  const auto name_offset = usn_field_at<std::uint16_t>(reply, name_length_at + 2);
  if (name_offset != fixed || name_length % 2 != 0) return malformed;
  const std::size_t name_end = static_cast<std::size_t>(name_offset) + name_length;
  if (length != ((name_end + 7) / 8) * 8) return malformed;
  for (std::size_t i = name_end; i < length; ++i)
    if (reply[i] != 0) return malformed;
  const auto usn = usn_field_at<std::int64_t>(reply, usn_at);
  if (usn < 0) return malformed;
  return usn;
}

}  // namespace velmora::windows
