#include "store/office_continuation/replacement_lane_successor.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view replacement_lane_successor_sql =
    "SELECT new_local_object_id,terminal_scan_id FROM local_replacement_lanes WHERE root_key=?1 "
    "AND old_local_object_id=?2";

}  // namespace

sql::Result<ReplacementLaneSuccessorRow> map_replacement_lane_successor_row(const sql::Row& row) {
  ReplacementLaneSuccessorRow r;
  return sql::RowColumns(row)(r.new_local_object_id)(r.terminal_scan_id).finish(std::move(r));
}

sql::Result<ReplacementLaneSuccessorRow> read_replacement_lane_successor_row(
    sql::Connection& conn, std::string_view root_key, std::span<const std::uint8_t> old_local_object_id) {
  return conn.query_single_row(replacement_lane_successor_sql, {root_key, old_local_object_id},
                               map_replacement_lane_successor_row, sql::Caching::uncached);
}

}  // namespace velmora::core
