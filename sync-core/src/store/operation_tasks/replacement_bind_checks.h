#pragma once

// A file replaced on disk by another file at the same place keeps standing
// for its remote item; once the upload of the new content has echoed, the
// item's link must move from the old identity to the new one. These reads
// list the obligations still waiting to be carried out and decide whether a
// carried-out one still holds end to end. They write nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/replacement_bind_obligation_read.h"

namespace velmora::core {

// True when the upload's completed bind obligation is exactly satisfied: the
// lane, both objects, the echo, receipt, snapshot, journal entry, the upload
// and its attempts, its transfer checkpoints and the root's authority and
// registration all still agree. `force_endpoint_check` and `relaxed_old_usn`
// widen which proofs are looked for (see the definition). Failures: a failing
// superseded-upload test {load, invalid_stored_data}, a failing binding test
// {migration, incompatible_schema}, the old-object read {load, sqlite}, the
// satisfaction query {migration, sqlite}; other lookups pass theirs on.
std::expected<bool, StoreError> check_upload_replacement_bind(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id,
                                                              bool force_endpoint_check, bool relaxed_old_usn);

// True when a completed bind is the clean start of a follow-up: the
// replacing file was edited again after the bind by content edits only, one
// per sequence with rising USNs, and the item still holds the echoed state.
// A failing read is {migration, sqlite}.
std::expected<bool, StoreError> check_echo_replacement_bind(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id);

}  // namespace velmora::core
