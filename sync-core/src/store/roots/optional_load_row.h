#pragma once

// A single-row read whose absent row is an answer: none, while any other
// failure of the statement is the store's load failure.

#include <expected>
#include <optional>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/store_error.h"

namespace velmora::core {

template <class T>
std::expected<std::optional<T>, StoreError> optional_load_row(sql::Result<T> row) {
  auto found = sql::optional_row(std::move(row));
  if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
  return std::move(*found);
}

}  // namespace velmora::core
