#pragma once

// The local object key of one generation of a conflict family.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::core {

// Generation 1 keys the object by [root key, original item id, conflict id]
// ("local-object"); later generations by [root key, conflict id, generation,
// frozen local sequence] in decimal ("local-object-generation"). None when the
// stored 37-byte identity is not the logical object identity of that key.
std::optional<std::string> derive_conflict_local_object_id(std::string_view root_key, std::string_view original_item_id,
                                                           std::string_view conflict_id, std::uint64_t generation,
                                                           std::uint64_t frozen_local_sequence,
                                                           std::span<const std::uint8_t> stored_identity);

}  // namespace velmora::core
