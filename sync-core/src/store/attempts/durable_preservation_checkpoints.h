#pragma once

// The open-time check of preserved local copies: between preserving a
// conflict's local copy and uploading it, a durable preservation checkpoint
// stands in exactly one of two shapes, and a store holding any other is not
// one this program wrote.

#include <expected>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Walks every checkpoint in phase 'local_copy_durable'. A copy only shown to
// the user ('recovery_only') must have left no trace at its destination; any
// other needs an 'ordinary' recovery record and its family either waiting
// for the copy to be taken over (nothing at the destination yet, the apply
// still pending and never leased) or with the copy's upload pending (exactly
// the one recovered file, its create plan after the apply, and the one
// synthetic upload cancelled). The first checkpoint in another shape is
// {migration, incompatible_schema}; a failing read is {migration, sqlite}.
// Reads only.
std::expected<void, StoreError> validate_durable_preservation_checkpoints(sql::Connection& conn);

}  // namespace velmora::core
