#pragma once

// Whether an echo source candidate of a replaced file's old identity passes
// its placement check. Stand-in until the item runtime's echo source
// candidates exist: answers no, reading nothing, so a replacement is never
// anchored on a predecessor whose echo nobody has placed.

#include <cstdint>
#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// 2: a clean predecessor; 3: a dirty predecessor whose renamed replacement
// kept its base.
enum class EchoSourceSelector : std::uint8_t { clean_predecessor = 2, renamed_dirty_predecessor = 3 };

std::expected<bool, StoreError> find_echo_source_matching_placement(StateStore& store, const RootKey& root_key,
                                                                    const PlatformKey& old_platform_key,
                                                                    EchoSourceSelector selector);

}  // namespace velmora::core
