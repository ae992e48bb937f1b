#pragma once

// A yes/no question put to the store as one statement yielding one integer.

#include <expected>
#include <optional>
#include <string_view>

#include "store/db/state_store.h"

namespace velmora::core {

// Runs `statement` (one row, one integer column) and answers whether it is
// non-zero; a failed read is the load failure with the database's code.
std::expected<bool, StoreError> ask_store_predicate(StateStore& store, std::string_view statement,
                                                    sql::Params params);

// As above for a question asked of one keyed row: none when the row is
// missing, so the caller can tell an absent row from a false answer.
std::expected<std::optional<bool>, StoreError> ask_keyed_store_predicate(StateStore& store,
                                                                         std::string_view statement,
                                                                         sql::Params params);

}  // namespace velmora::core
