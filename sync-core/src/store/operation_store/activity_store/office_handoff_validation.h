#pragma once

// The open-time proof of the refreshes handed over to an office editor. A
// store whose hand-offs no longer hold together is refused as a whole;
// nothing is repaired.

#include <expected>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Every refresh closed as handed to a local editor is what accepting the
// editor's rename left: a "refresh_resident" checkpoint that had not started
// its effect, its attempt cancelled as superseded by the local change, a
// file lease one generation ahead of the placeholder's, and exactly one
// accepted rename proposal naming that attempt, of the file the lease was
// taken on. Every accepted proposal that names a hand-off has its attempt
// cancelled that way, and its checkpoint, while it is kept, closed so.
// A finding is {migration, incompatible_schema} without a reason; a failing
// read {migration, sqlite, code}.
std::expected<void, StoreError> validate_office_handoffs(sql::Connection& conn);

}  // namespace velmora::core
