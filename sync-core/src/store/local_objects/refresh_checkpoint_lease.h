#pragma once

// Whether a committed resident-content refresh and the successor object it
// left behind agree: the checkpoint and lease facts of the refresh's attempt
// against the successor and the item's platform link. Reads only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A refresh that may have replaced a file: its checkpoint's operation and
// attempt, the successor object it committed, and, when the link has since
// moved on through a replacement bind, the upload that bind carried.
struct RefreshSuccessorCandidate {
  std::string operation_id;
  std::int64_t attempt_number = 0;
  LocalObjectId successor;
  std::optional<std::string> bound_update_operation_id;
};

// Linked: the item's link still stands for the successor (or moved on by a
// bind). Replaced: the successor itself was replaced since.
enum class RefreshSuccessorMode : std::uint8_t { linked, replaced };

// STAND-IN (fails closed): the refresh's checkpoint and lease facts are not
// compared with the successor and its link yet: no, reading nothing.
std::expected<bool, StoreError> refresh_checkpoint_lease_consistent(StateStore& store, const RootKey& root_key,
                                                                    const RefreshSuccessorCandidate& candidate,
                                                                    RefreshSuccessorMode mode);

}  // namespace velmora::core
