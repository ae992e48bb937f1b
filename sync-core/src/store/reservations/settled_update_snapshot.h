#pragma once

// Whether a local object still holds exactly the content a settled
// file-update echo uploaded: its base and its item's runtime base are the
// settled revision and content version, and the snapshot the upload took
// gives the size and the checksum the upload promised. Reads only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/echo/echo_receipt_facts.h"

namespace velmora::core {

// `settled` names the object, item, sequence, revision and content version;
// `operation_id` is the upload whose echo and promised checksum are asked.
// An upload whose checksum contract gives no text never matches. A failed
// read is {load, sqlite}.
std::expected<bool, StoreError> settled_update_snapshot_matches(StateStore& store, const RootKey& root_key,
                                                                const EchoReceiptFacts& settled,
                                                                const OperationId& operation_id);

}  // namespace velmora::core
