#pragma once

// The open-time check of stored upload tasks: each upload payload still
// agrees with the stable snapshot and echo expectation it was built from, and
// its transfer checkpoints stay inside that snapshot. Reads only.

#include <expected>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Every failure, a database failure included, is {migration,
// incompatible_schema} without a code: the store is not one this program
// wrote, or not one it can keep using.
std::expected<void, StoreError> validate_upload_task_payloads(sql::Connection& conn);

}  // namespace velmora::core
