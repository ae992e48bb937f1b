#pragma once

// The open-time check of echo hand-offs: every recorded hand-off of a local
// plan's echo to the remote mutation that carries it still agrees with the
// plan, the mutation task, the echo and the journal entry it came from.
// Reads only.

#include <expected>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// A hand-off that breaks any rule is {migration, incompatible_schema} with no
// stage and no code; a failing read is {migration, sqlite} with the library's
// code.
std::expected<void, StoreError> validate_echo_handoffs(sql::Connection& conn);

}  // namespace velmora::core
