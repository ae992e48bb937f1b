#pragma once

// Whether a sealed folder delete recorded the plan's object, at the plan's
// terminal sequence, with the plan's base. Reads only.

#include <expected>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN (fails closed) until the directory and observed delete store
// reads the terminal catalog members of an echoed directory-delete seal: no.
std::expected<bool, StoreError> terminal_catalog_base_matches(StateStore& store, const RootKey& root_key,
                                                              const EncodedPayload& plan);

}  // namespace velmora::core
