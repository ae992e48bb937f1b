#pragma once

// Whether the present object of a replacement bind obligation's item is a
// proven tail of the obligation's replacement chain, so the obligation may be
// given up in favour of the tail's own upload.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Not yet proven here: the chain walk (lanes, uploads of the chain's objects
// and the final accounting of the tail's journal events) is not built, so
// this answers false for every operation. An obligation is then never given
// up on this answer and stays pending for its bind attempt, which is the
// safe side. Reads nothing.
std::expected<bool, StoreError> find_replacement_chain_tail(StateStore& store, const RootKey& root_key,
                                                            std::string_view file_update_operation_id);

}  // namespace velmora::core
