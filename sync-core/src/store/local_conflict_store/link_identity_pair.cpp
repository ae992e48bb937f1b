#include "store/local_conflict_store/link_identity_pair.h"

#include <algorithm>

namespace velmora::core {

std::string_view word(LinkIdentityPairRefusal refusal) noexcept {
  switch (refusal) {
    case LinkIdentityPairRefusal::malformed_key: return "malformed_key";
    case LinkIdentityPairRefusal::malformed_identity: return "malformed_identity";
  }
  return "malformed_identity";
}

std::expected<LinkIdentityPair, LinkIdentityPairRefusal> decode_link_identity_pair(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> identity) {
  if (!is_valid_platform_key(key)) return std::unexpected(LinkIdentityPairRefusal::malformed_key);
  if (!parse_placeholder_identity_blob(identity)) return std::unexpected(LinkIdentityPairRefusal::malformed_identity);
  LinkIdentityPair pair;
  pair.key = *PlatformKey::from_bytes(key);
  std::copy(identity.begin(), identity.end(), pair.identity.begin());
  return pair;
}

}  // namespace velmora::core
