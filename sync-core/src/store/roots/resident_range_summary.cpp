#include "store/roots/resident_range_summary.h"

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view summary_sql =
    "SELECT MIN(range_start),MAX(range_end_exclusive),COUNT(*) FROM resident_ranges WHERE root_key=?1 AND "
    "item_id=?2 AND content_revision=?3 AND committed=1";

sql::Result<ResidentRangeSummary> summary_of(const sql::Row& row) {
  ResidentRangeSummary s;
  sql::RowColumns columns(row);
  columns(s.min_start)(s.max_end)(s.count);
  return columns.finish(s);
}

}  // namespace

std::expected<ResidentRangeSummary, StoreError> summarize_committed_resident_ranges(StateStore& store,
                                                                                    std::string_view root_key,
                                                                                    std::string_view item_id,
                                                                                    std::int64_t content_revision) {
  auto row = store.connection().query_single_row(summary_sql, {root_key, item_id, content_revision}, summary_of);
  if (!row) return std::unexpected(store_db_failure(StoreOperation::write, row.error()));
  return *row;
}

}  // namespace velmora::core
