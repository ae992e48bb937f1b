#pragma once

// Whether a sealed directory delete covers an item: a remote apply under a
// folder whose local delete is sealed must wait for that delete to settle.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

// Walks the item and its ancestors (at most 128 levels) and returns the
// proposal sequence of a directory delete seal in phase "accepted" or
// "absent" whose parent object is linked to one of them, or that lists the
// item as a member; none when no seal covers it. Read-only.
std::expected<std::optional<std::int64_t>, StoreError> find_sealed_ancestor_delete_sequence(
    StateStore& store, const RootKey& root_key, std::string_view item_id);

}  // namespace velmora::core
