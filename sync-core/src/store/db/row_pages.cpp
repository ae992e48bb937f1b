#include "store/db/row_pages.h"

#include <utility>

namespace velmora::core {

StoreError broken_stored_row() { return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema); }

std::expected<void, StoreError> every_row(sql::Connection& conn, std::string_view page_sql, std::size_t columns,
                                          bool (*valid)(const row_value::Values&)) {
  return every_row_proved(conn, page_sql, columns,
                          [valid](const row_value::Values& values) -> std::expected<bool, StoreError> {
                            return valid(values);
                          });
}

std::expected<void, StoreError> every_row_proved(
    sql::Connection& conn, std::string_view page_sql, std::size_t columns,
    const std::function<std::expected<bool, StoreError>(const row_value::Values&)>& proved) {
  std::optional<std::int64_t> after;
  while (true) {
    std::vector<row_value::Values> rows;
    bool broken = false;
    auto page = conn.query_rows(
        page_sql, {after},
        [&](const sql::Row& row) -> sql::Result<bool> {
          row_value::Values values(columns);
          for (std::size_t i = 0; i < columns; ++i) {
            auto v = row.value(static_cast<int>(i));
            if (!v) {
              if (!is_malformed_column(v.error())) return std::unexpected(std::move(v.error()));
              broken = true;
              continue;
            }
            values[i] = std::move(*v);
          }
          rows.push_back(std::move(values));
          return true;
        },
        sql::Caching::uncached);
    if (!page) return std::unexpected(store_error_at(StoreOperation::migration, page.error()));
    if (broken) return std::unexpected(broken_stored_row());
    if (rows.empty()) return {};
    for (const auto& values : rows) {
      auto holds = proved(values);
      if (!holds) return std::unexpected(std::move(holds.error()));
      if (!*holds) return std::unexpected(broken_stored_row());
    }
    const auto last = row_value::integer(rows.back()[0]);
    if (!last) return std::unexpected(broken_stored_row());
    after = last;
  }
}

}  // namespace velmora::core
