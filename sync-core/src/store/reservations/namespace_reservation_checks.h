#pragma once

// The open-time check of namespace reservations: every reserved name is
// backed by what its owner kind promises. Reads only.

#include <expected>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Pages through every reservation of every root. The first row that is not
// backed is {migration, incompatible_schema} without a code; a page that
// cannot be prepared is {migration, sqlite}.
std::expected<void, StoreError> validate_namespace_reservations(sql::Connection& conn);

}  // namespace velmora::core
