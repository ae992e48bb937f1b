#include "store/roots/resident_range_summary.h"

#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view summary_sql =
    "SELECT MIN(range_start),MAX(range_end_exclusive),COUNT(*) FROM resident_ranges WHERE root_key=?1 AND "
    "item_id=?2 AND content_revision=?3 AND committed=1";

}  // namespace

std::expected<ResidentRangeSummary, StoreError> summarize_committed_resident_ranges(StateStore& store,
                                                                                    std::string_view root_key,
                                                                                    std::string_view item_id,
                                                                                    std::int64_t content_revision) {
  auto row = store.connection().query_single_row(
      summary_sql, {root_key, item_id, content_revision}, [](const sql::Row& r) -> sql::Result<ResidentRangeSummary> {
        auto lo = r.opt_i64(0);
        if (!lo) return std::unexpected(lo.error());
        auto hi = r.opt_i64(1);
        if (!hi) return std::unexpected(hi.error());
        auto n = r.i64(2);
        if (!n) return std::unexpected(n.error());
        return ResidentRangeSummary{*lo, *hi, *n};
      });
  if (!row) {
    auto e = StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, row.error().sqlite_code());
    e.detail = row.error().describe();
    return std::unexpected(std::move(e));
  }
  return *row;
}

}  // namespace velmora::core
