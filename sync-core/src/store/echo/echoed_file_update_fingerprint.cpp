#include "store/echo/echoed_file_update_fingerprint.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

std::expected<std::optional<std::string>, StoreError> read_echoed_file_update_fingerprint(
    StateStore& store, const RootKey& root_key, std::string_view operation_id) {
  auto row = sql::optional_row(store.connection().query_single_row(
      echo_read_sql::load_echoed_update_fingerprint, {root_key.view(), operation_id},
      [](const sql::Row& r) { return r.opt_text(0); }));
  if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "echoed fingerprint"));
  // An echo without a fingerprint proves no content: none, as no echo.
  if (!*row) return std::nullopt;
  return std::move(**row);
}

}  // namespace velmora::core
