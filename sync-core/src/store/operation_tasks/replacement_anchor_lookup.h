#pragma once

// Whether an edited file can still be traced back, through the saves that
// replaced it, to a predecessor its platform link is bound to. Writes
// nothing; a failing read is {load, sqlite}.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The lists are compact JSON arrays of texts: object ids in lower-case
// hexadecimal, operation ids as stored; pass "[]" for an empty one.
struct ReplacementAnchorQuery {
  PlatformKey platform_key;                 // of the present object the walk starts from
  std::string accounted_members = "[]";     // successors the caller already accounts for
  std::string replacement_predecessors = "[]";
  std::string superseded_uploads = "[]";    // operations whose work on a successor is ignored
  std::string echo_ready_predecessors = "[]";
  std::optional<LocalObjectId> anchor;      // only this predecessor may anchor
  std::optional<std::string> upload_operation_id;  // the current plan's upload, if any
};

// Walking back at most 16 lanes from the present object, some replaced
// predecessor file of the same save is bound to the item's present, validated
// link with its key and generation, clean at the link's USN (or listed), and
// every successor between it and the present object is accounted for or a
// dirty linked file whose latest observation is a matching content change
// with no other planned or suppressed work, snapshot, echo, proposal or bind
// obligation on it.
std::expected<bool, StoreError> replacement_lineage_anchor_exists(StateStore& store, const RootKey& root_key,
                                                                  const ReplacementAnchorQuery& query);

}  // namespace velmora::core
