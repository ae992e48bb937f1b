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

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/operation_store/activity_store/rename_journal_chain.h"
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

// What still holds of a refresh handed to an office editor: the content the
// refresh was to write and whether the file's USN moved past the lease's.
struct OfficeHandoffBasis {
  std::string content_hash;  // the tree item's
  std::int64_t revision = 0;  // the refresh's
  std::int64_t size = 0;
  bool changed_after_lease = false;
};

// The basis of the hand-off carried by the accepted rename `proposal_id`
// (journalled as `event_id`) of `local_object`, whose completion is
// `completion_state` ("pending" or "cancelled"). None unless the refresh's
// checkpoint, lease, link, runtime state, tree item and the file still agree
// with the hand-off, its one relocation rename is the editor's temporary-file
// rename, and the prepared content binding names the tree's content. An
// unreadable prepared context, a negative size or a binding that disagrees
// with the lease is invalid stored data.
std::expected<std::optional<OfficeHandoffBasis>, StoreError> load_office_handoff_basis(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object, std::string_view proposal_id,
    std::string_view event_id, std::string_view completion_state);

}  // namespace velmora::core
