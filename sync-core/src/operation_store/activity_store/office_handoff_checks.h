#pragma once

// The office hand-off checks that accepting an editor's rename rests on:
// whether the refresh's lease agrees with where the file lies, whether the
// item is free of other native work, and the journal proofs of a run of the
// editor's renames. Reads inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "operation_store/activity_store/rename_journal_chain.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes when the refresh's lease (operation, attempt) addresses its parent as
// the scope's root folder (form "scope_root_relative", empty path), the
// item's parent in `scope_id` is that scope's root item, and `placement`
// names the root anchor by the active root directory identity.
std::expected<bool, StoreError> check_handoff_lease_parent(StateStore& store, const RootKey& root_key,
                                                           std::string_view operation_id, std::int64_t attempt_number,
                                                           std::string_view item_id, std::string_view scope_id,
                                                           std::string_view placement);

// Yes when the item has no eligible native echo acknowledgement, no bind
// obligation outside "completed" and "superseded", no replacement lane
// leaving `local_object`, and no task of a family other than "platform"
// naming it with an attempt "running", "waiting_retry" or "blocked".
std::expected<bool, StoreError> item_quiet_for_handoff(StateStore& store, const RootKey& root_key,
                                                       std::string_view item_id, const LocalObjectId& local_object);

// The cancelled hand-off an accepted follow-up rename builds on.
struct OfficeHandoffRecord {
  std::string operation_id;
  std::int64_t revision = 0;
};

// STAND-IN (fails closed): proving a cancelled hand-off's basis (its refresh
// checkpoint, lease, link, runtime state and tree item still agreeing) is not
// built yet, so no record is found and follow-up renames are not accepted.
std::expected<std::optional<OfficeHandoffRecord>, StoreError> read_office_handoff_record(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object, std::string_view proposal_id,
    std::string_view event_id, std::string_view completion_state);

}  // namespace velmora::core
