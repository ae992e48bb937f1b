#pragma once

// The names an item's ancestors hold through their namespace reservations,
// from the scope's root item down to the item.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/state_store.h"

namespace velmora::core {

// One failure value for every way the walk can fail, the database's included:
// callers turn it into their own refusal.
enum class ReservedPathRefusal : std::uint8_t { unresolvable };

inline constexpr std::size_t max_reserved_path_names = 128;
inline constexpr std::size_t max_reserved_path_bytes = 4096;

// Walks from the item up its parents within the scope to the scope's root
// item, taking each step's name from the single item-owned reservation under
// its parent. The root item's own name is not part of the path; the root item
// itself has no path. Runs inside the caller's transaction.
std::expected<std::vector<std::string>, ReservedPathRefusal> resolve_item_reserved_path(StateStore& store,
                                                                                       std::string_view root_key,
                                                                                       std::string_view scope_id,
                                                                                       std::string_view item_id);

}  // namespace velmora::core
