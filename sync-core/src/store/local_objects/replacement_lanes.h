#pragma once

// The open-time proof of replacement lanes: every lane joining a replaced
// object to the object that took its place is re-proved from the rows it
// stands on before the engine walks lanes again.

#include <expected>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Reads the lanes in rowid pages of 256 and holds each to its rules. The
// first lane that fails gives the store's invalid-data failure
// {migration, incompatible_schema} without naming the lane; a failing
// statement is {migration, sqlite}.
std::expected<void, StoreError> validate_replacement_lanes(sql::Connection& conn);

}  // namespace velmora::core
