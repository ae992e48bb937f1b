#pragma once

// Whether a superseded plan's hand-off never went anywhere: the plan's echo
// is still untouched under the generation, the mutation it handed off to
// names it, the plan finished without ever running under a lease, and the
// mutation was cancelled by the supersession before it ran or sent anything.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A failing read is {migration, sqlite}: it is asked while stored plans are
// vetted.
std::expected<bool, StoreError> supersession_handoff_untouched(StateStore& store, const RootKey& root_key,
                                                               std::string_view superseded_operation_id,
                                                               std::string_view mutation_operation_id,
                                                               std::int64_t authority_generation);

}  // namespace velmora::core
