#pragma once

// Whether an item whose link lost its placeholder may have the link planned
// again for a given remote revision.

#include <cstdint>
#include <expected>
#include <string_view>

#include "store/state_store.h"
#include "store/store_error.h"

namespace velmora::core {

// Yes when the remote tree recorded a placeholder cause for the item at the
// expected revision (a `remote_item_causes` row with a placeholder position
// for that placeholder revision). The alternative proof, that the unbound
// file still holds the same content, is not available here, so without a
// cause the answer is no and planning refuses the link. A negative expected
// revision is the invalid-input failure; a failed read is a database failure
// at the load step.
std::expected<bool, StoreError> may_replan_unbound_link(StateStore& store, std::string_view root_key,
                                                        std::string_view item_id, std::int64_t expected_revision);

}  // namespace velmora::core
