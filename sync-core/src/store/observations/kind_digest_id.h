#pragma once

// Text ids derived from a kind label and the parts they identify
// ("conflict-…", "local-object-…", "reservation-…").

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace velmora::core {

// The kind label, "-" and 64 lower-case hex digits of SHA-256 over the tag
// "velmora-sync-r8-v1", the label (neither length-prefixed) and each part as an
// 8-byte big-endian length followed by its bytes.
std::string derive_kind_digest_id(std::string_view kind, std::span<const std::string_view> parts);
std::string derive_kind_digest_id(std::string_view kind, std::initializer_list<std::string_view> parts);

}  // namespace velmora::core
