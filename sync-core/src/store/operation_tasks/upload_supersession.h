#pragma once

// Two read-only questions about a local change after it was sent: has a
// file-update upload been overtaken by clean newer edits of the same file,
// and has a local rename or move come back as the system's own echo with its
// whole hand-off chain proven.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when a file-update upload has been overtaken by 1 to 16 clean content
// edits of the same identity while the item's link, tree entry and runtime
// state still describe the revision the upload started from. `relaxed` drops
// the strict base and settled-entry rules (for replacement candidates). A
// content upload that follows a rename or move is judged against the base its
// follow-up recorded. A failing read is {load, sqlite}; writes nothing.
std::expected<bool, StoreError> upload_echo_matches_link(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id, bool relaxed);

// True when the operation's echo is an echoed rename or move whose plan,
// hand-off, journal entry, proposal and acknowledgement all prove it the
// system's own; `target_succeeded` asks for a finished remote rename or move
// instead of one still in progress. A failing read is {load, sqlite}.
std::expected<bool, StoreError> namespace_echo_handoff_proven(StateStore& store, const RootKey& root_key,
                                                              const OperationId& operation_id, bool target_succeeded);

}  // namespace velmora::core
