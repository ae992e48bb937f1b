#pragma once

// Where under the sync root an item, or a new child of it, sits: the scope's
// virtual path, then the names of the item's ancestors from below the scope
// root down, then the leaf name. Every ancestor above the starting one must
// be settled and hold its name through exactly one item reservation, so a
// path is only produced from names the store has fixed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

// One byte, carried unchanged by the callers' own failure kinds.
enum class PlacementResolutionError : std::uint8_t {
  invalid = 1,         // a missing row, a broken chain, a failed rule or name
  database = 4,        // a statement failed
  ancestry_limit = 5,  // an item met twice, or more than 256 items visited
};
std::string_view word(PlacementResolutionError e) noexcept;  // "invalid", "database", "ancestry_limit"

inline constexpr std::size_t max_placement_walk_items = 256;

// The walk starts at `start_parent_id` when given, else at `start_item_id`;
// with neither, the result is the virtual path plus the leaf. The start
// itself needs no reservation. `detached_root_candidate` names an item that
// may stand as a root of its own when it is an unsettled scope root
// placeholder whose parent is gone. The result has 1 to 256 components, each
// at most 1024 bytes, at most 262400 bytes counting one separator each.
// Runs inside the caller's transaction and writes nothing.
std::expected<std::vector<std::string>, PlacementResolutionError> resolve_remote_item_target_placement(
    StateStore& store, const RootKey& root_key, std::string_view scope_id,
    std::optional<std::string_view> start_parent_id, std::optional<std::string_view> start_item_id,
    std::optional<std::string_view> leaf_name, std::optional<std::string_view> detached_root_candidate);

}  // namespace velmora::core
