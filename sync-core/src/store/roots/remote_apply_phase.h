#pragma once

// The stored phase word of a remote-apply checkpoint.

#include <expected>
#include <string_view>

#include "remote_apply/lease_facts.h"
#include "store/db/store_error.h"

namespace velmora::core {

// "running_lease" .. "writer_committed" in their order; any other text is
// broken stored data.
std::expected<RemoteApplyPhase, StoreError> parse_remote_apply_phase(std::string_view text);

}  // namespace velmora::core
