#pragma once

// The remote item a rename, move or delete of a linked local object acts on,
// proven against the tree, the item's runtime state and the object's base
// before the change is handed to the service.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/dispatch_failure.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/item_runtime/reservation_parent.h"

namespace velmora::core {

// The item's scope id when it has a tree row and the id is 1 to 1024 bytes;
// none otherwise, a failing read included.
std::optional<std::string> read_item_scope_id(StateStore& store, const RootKey& root_key, std::string_view item_id);

struct LinkedMutationTarget {
  std::string item_id;
  std::int64_t revision = 0;  // the item's tree revision
};

// Requires a settled link, a plan lane linked to `linked_item_id`, a live
// tree item of the object's kind in the resolved scope (owner or
// collaborator, not a collaborator scope's root), applied at its revision
// without pending action or conflict (revision 0 only when `provisional`),
// and the object's base, the runtime's base and the plan's base all absent
// or all equal. A missing or unsettled fact is `not_ready`, a base that
// differs `invalid_input`, a failing read `store`. Reads only.
std::expected<LinkedMutationTarget, DispatchFailure> resolve_linked_mutation_target(
    StateStore& store, const RootKey& root_key, const EncodedPayload& plan, std::string_view linked_item_id,
    const ReservationParent& parent, bool provisional, std::string_view object_kind,
    const LocalObjectId& local_object_id);

}  // namespace velmora::core
