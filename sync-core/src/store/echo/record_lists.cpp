#include "store/echo/record_lists.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view echo_operation_kinds_sql =
    "SELECT echo.operation_id,echo.expected_mutation_kind FROM local_objects AS object"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key"
    " AND echo.local_object_id=object.local_object_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 ORDER BY echo.sequence LIMIT 33";

constexpr std::string_view journal_event_states_sql =
    "SELECT local_object_id,sequence,status,planned_operation_id FROM local_observation_journal"
    " WHERE root_key=?1 AND event_id IN (SELECT value FROM json_each(?2)) ORDER BY sequence";

}  // namespace

sql::Result<EchoOperationKind> map_echo_operation_kind(const sql::Row& row) {
  EchoOperationKind r;
  return sql::RowColumns(row)(r.operation_id)(r.expected_mutation_kind).finish(std::move(r));
}

sql::Result<std::vector<EchoOperationKind>> list_echo_operation_kinds(sql::Connection& conn, const RootKey& root_key,
                                                                      const LocalObjectId& local_object_id) {
  return conn.query_rows(echo_operation_kinds_sql, {root_key.view(), local_object_id.bytes()},
                         map_echo_operation_kind);
}

sql::Result<JournalEventState> map_journal_event_state(const sql::Row& row) {
  JournalEventState r;
  return sql::RowColumns(row)(r.local_object_id)(r.sequence)(r.status)(r.planned_operation_id).finish(std::move(r));
}

sql::Result<std::vector<JournalEventState>> list_journal_event_states(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view event_ids_json) {
  return conn.query_rows(journal_event_states_sql, {root_key.view(), event_ids_json}, map_journal_event_state);
}

}  // namespace velmora::core
