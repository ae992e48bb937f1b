#include "store/local_conflict_store/source_counts.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view source_counts_sql =
    "SELECT (SELECT COUNT(*) FROM local_conflict_sources WHERE root_key=?1 AND conflict_id=?2),"
    "(SELECT COUNT(*) FROM conflict_generations generation JOIN operation_tasks task "
    "ON task.root_key=generation.root_key AND task.operation_id=generation.preservation_operation_id "
    "WHERE generation.root_key=?1 AND generation.conflict_id=?2 "
    "AND json_extract(task.payload,'$.payload.Conflict.mode')='local_only')";

sql::Result<LocalConflictSourceCounts> read_source_counts(const sql::Row& row) {
  LocalConflictSourceCounts r;
  return sql::RowColumns(row)(r.sources)(r.local_only_generations).finish(std::move(r));
}

}  // namespace

sql::Result<LocalConflictSourceCounts> load_local_conflict_source_counts(sql::Connection& conn,
                                                                         const RootKey& root_key,
                                                                         std::string_view conflict_id) {
  return conn.query_single_row(source_counts_sql, {root_key.view(), conflict_id}, read_source_counts,
                               sql::Caching::uncached);
}

}  // namespace velmora::core
