#pragma once

// The root's active authority generation, as its `root_authority_state` row
// holds it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

// None when the root has no active generation (it was retired); the no-rows
// failure when the root has no authority state at all. Runs inside the
// caller's transaction; the caller names the step a failure belongs to.
sql::Result<std::optional<std::int64_t>> read_active_authority_generation(sql::Connection& conn,
                                                                          std::string_view root_key);

}  // namespace velmora::core
