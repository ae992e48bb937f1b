#pragma once

// Read-only questions the remote-apply claim asks: the stored effect word,
// and pending local-conflict business children.

#include <expected>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

// The seven stored effect words, exact and case-sensitive. Readers of
// checkpoints refuse "create_placeholder" themselves: a placeholder's
// creation is not a remote apply and has no checkpoint.
std::expected<RemoteApplyEffect, StoreError> parse_remote_apply_effect(std::string_view text);

// Whether a local-conflict business child in phase "planned" or "bound"
// still waits for the placeholder the current plan has yet to create, and
// needs attention. A planned task that does not form an operation is
// invalid stored data.
std::expected<bool, StoreError> has_pending_business_child_placeholder(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
