#pragma once

// Local object store questions and the one write that the remote-apply claim
// needs while it decides which checkpoint or candidate to take.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

// Operation ids of "remove_same_link" checkpoints of bootstrap-absence
// operations, without terminal disposition, whose effect has started
// ("effect_started" or "platform_acknowledged") and whose item has left the
// remote tree. Read-only.
std::expected<std::vector<std::string>, StoreError> pending_bootstrap_absence_removals(StateStore& store,
                                                                                      const RootKey& root_key);

// Whether a native echo acknowledgement of one of the item's echo
// expectations is still outstanding. Read-only.
std::expected<bool, StoreError> find_eligible_native_echo_ack_for_item(StateStore& store, const RootKey& root_key,
                                                                      std::string_view item_id);

// Whether the item's applied revision is already above `expected_revision`
// through a committed remote apply with lease facts: only then are older
// untouched siblings provably stale. Read-only.
std::expected<bool, StoreError> item_applied_past_revision(StateStore& store, const RootKey& root_key,
                                                           std::string_view item_id, std::int64_t expected_revision);

// Once `item_applied_past_revision` holds: cancels the untouched attempt 0 of
// every "apply_remote_placement", "refresh_resident_content" or
// "create_placeholder" operation of that one item planned below its applied
// revision; answers whether `operation_id` was among them. Writes only inside
// the caller's transaction.
std::expected<bool, StoreError> cancel_superseded_remote_apply_siblings(StateStore& store, const RootKey& root_key,
                                                                       std::string_view item_id,
                                                                       const OperationId& operation_id);

}  // namespace velmora::core
