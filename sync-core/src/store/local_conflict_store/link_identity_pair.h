#pragma once

// A platform key read beside the placeholder identity its file or folder must
// carry, checked as a pair before either is relied on.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "model/item_state/identity.h"

namespace velmora::core {

struct LinkIdentityPair {
  PlatformKey key;
  PlaceholderIdentityBlob identity{};

  friend bool operator==(const LinkIdentityPair&, const LinkIdentityPair&) = default;
};

enum class LinkIdentityPairRefusal : std::uint8_t { malformed_key, malformed_identity };
std::string_view word(LinkIdentityPairRefusal refusal) noexcept;  // "malformed_key", "malformed_identity"

// The key must be a valid platform key ("VLWK", either kind) and the identity
// a well-formed placeholder identity blob ("VLD2", non-zero generation).
std::expected<LinkIdentityPair, LinkIdentityPairRefusal> decode_link_identity_pair(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> identity);

}  // namespace velmora::core
