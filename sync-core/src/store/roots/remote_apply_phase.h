#pragma once

// The stored phase words of remote-apply and preservation checkpoints. Each
// reads the whole text against its enum's one word table, byte for byte: a
// capital, a space or an empty text is broken stored data, never a near match.

#include <expected>
#include <string_view>

#include "model/preservation_identity/preservation_copy.h"
#include "model/remote_apply/lease_facts.h"
#include "store/db/store_error.h"

namespace velmora::core {

// "running_lease" .. "writer_committed" in their order.
std::expected<RemoteApplyPhase, StoreError> parse_remote_apply_phase(std::string_view text);

// "preservation_pending" .. "local_copy_durable" in their order, then "blocked".
std::expected<PreservationPhase, StoreError> parse_preservation_phase(std::string_view text);

}  // namespace velmora::core
