#include "store/echo/echoed_file_update_fingerprint.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

std::expected<std::optional<std::string>, StoreError> read_echoed_file_update_fingerprint(
    StateStore& store, const RootKey& root_key, std::string_view operation_id) {
  constexpr std::string_view sql =
      "SELECT expected_fingerprint FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2"
      " AND expected_mutation_kind='file_update' AND echo_state='echoed' AND expected_fingerprint IS NOT NULL";
  auto row = sql::optional_row(store.connection().query_single_row(sql, {root_key.view(), operation_id},
                                                                   [](const sql::Row& r) { return r.text(0); }));
  if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "echoed fingerprint"));
  return std::move(*row);
}

}  // namespace velmora::core
