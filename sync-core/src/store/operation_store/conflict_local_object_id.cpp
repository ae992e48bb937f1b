#include "store/operation_store/conflict_local_object_id.h"

#include <algorithm>

#include "model/item_state/identity.h"
#include "store/observations/kind_digest_id.h"

namespace velmora::core {

std::optional<std::string> derive_conflict_local_object_id(std::string_view root_key, std::string_view original_item_id,
                                                           std::string_view conflict_id, std::uint64_t generation,
                                                           std::uint64_t frozen_local_sequence,
                                                           std::span<const std::uint8_t> stored_identity) {
  std::string key;
  if (generation == 1) {
    key = derive_kind_digest_id("local-object", {root_key, original_item_id, conflict_id});
  } else {
    const std::string g = std::to_string(generation);
    const std::string s = std::to_string(frozen_local_sequence);
    key = derive_kind_digest_id("local-object-generation", {root_key, conflict_id, g, s});
  }
  if (stored_identity.size() != LogicalObjectIdentity::size) return std::nullopt;
  const auto* b = reinterpret_cast<const std::uint8_t*>(key.data());
  const LogicalObjectIdentity expected = derive_logical_object_identity({std::span<const std::uint8_t>(b, key.size())});
  if (!std::equal(expected.bytes().begin(), expected.bytes().end(), stored_identity.begin())) return std::nullopt;
  return key;
}

}  // namespace velmora::core
