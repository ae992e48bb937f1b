#include "store/attempts/lineage_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 upload, ?3 and ?4 the byte caps of the plan's payload and of
// its event list.
constexpr std::string_view upload_source_plan_sql =
    "SELECT source.operation_id,source.source_event_ids,source.payload "
    "FROM mutation_echo_expectations AS echo "
    "JOIN local_observation_journal AS terminal ON terminal.root_key=echo.root_key "
    "AND terminal.local_object_id=echo.local_object_id AND terminal.sequence=echo.sequence "
    "JOIN operation_tasks AS source ON source.root_key=echo.root_key "
    "AND source.operation_id=terminal.planned_operation_id "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=echo.root_key "
    "AND dependency.operation_id=echo.operation_id AND dependency.depends_on_operation_id=source.operation_id "
    "JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id "
    "JOIN operation_attempts AS source_attempt ON source_attempt.root_key=source.root_key "
    "AND source_attempt.operation_id=source.operation_id AND source_attempt.attempt_number=0 "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND source.intent='reconcile_local_observation' AND source.executor_family='metadata' "
    "AND source.idempotency_key=source.operation_id "
    "AND length(CAST(source.payload AS BLOB))<=?3 AND length(CAST(source.source_event_ids AS BLOB))<=?4 "
    "AND upload.intent='upload_content' AND upload.executor_family='transfer' "
    "AND upload.source_event_ids=json_array(terminal.event_id) "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS own WHERE own.root_key=echo.root_key "
    "AND own.operation_id=echo.operation_id)=1 "
    "AND source_attempt.state='succeeded' AND source_attempt.failure_category IS NULL "
    "LIMIT 1";

}  // namespace

sql::Result<UploadSourcePlanRow> map_upload_source_plan_row(const sql::Row& row) {
  UploadSourcePlanRow r;
  return sql::RowColumns(row)(r.source_operation_id)(r.source_event_ids)(r.source_payload).finish(std::move(r));
}

sql::Result<UploadSourcePlanRow> read_upload_source_plan_row(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view upload_operation_id,
                                                             std::int64_t max_payload_bytes,
                                                             std::int64_t max_event_ids_bytes) {
  return conn.query_single_row(upload_source_plan_sql,
                               {root_key.view(), upload_operation_id, max_payload_bytes, max_event_ids_bytes},
                               map_upload_source_plan_row, sql::Caching::uncached);
}

}  // namespace velmora::core
