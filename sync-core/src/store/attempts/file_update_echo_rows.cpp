#include "store/attempts/file_update_echo_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

// The echo's primary key is (root, operation): at most one row.
constexpr std::string_view file_update_echo_base_sql =
    "SELECT echo.client_mutation_id,echo.expected_item_id,echo.expected_parent_item_id,echo.expected_revision,"
    "echo.expected_fingerprint,echo.expected_size,object.base_fingerprint,object.base_content_size,"
    "state.base_content_version FROM mutation_echo_expectations AS echo "
    "JOIN item_runtime_states AS state ON state.root_key=echo.root_key AND state.item_id=echo.expected_item_id "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update'";

constexpr std::string_view file_update_echo_source_sql =
    "SELECT echo.local_object_id,echo.sequence,echo.expected_item_id,task.intent,task.payload,"
    "object.local_change_sequence FROM mutation_echo_expectations AS echo "
    "JOIN operation_tasks AS task ON task.root_key=echo.root_key AND task.operation_id=echo.operation_id "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update'";

sql::Result<FileUpdateEchoTaskFacts> map_file_update_echo_task_facts(const sql::Row& row) {
  FileUpdateEchoTaskFacts r;
  return sql::RowColumns(row)(r.local_object_id)(r.sequence)(r.expected_item_id)(r.intent)(r.payload)(
             r.local_change_sequence)
      .finish(std::move(r));
}

}  // namespace

sql::Result<FileUpdateEchoBaseRow> map_file_update_echo_base_row(const sql::Row& row) {
  FileUpdateEchoBaseRow r;
  return sql::RowColumns(row)(r.client_mutation_id)(r.expected_item_id)(r.expected_parent_item_id)(
             r.expected_revision)(r.expected_fingerprint)(r.expected_size)(r.base_fingerprint)(r.base_content_size)(
             r.base_content_version)
      .finish(std::move(r));
}

sql::Result<FileUpdateEchoBaseRow> read_file_update_echo_base_row(sql::Connection& conn, std::string_view root_key,
                                                                  std::string_view operation_id) {
  return conn.query_single_row(file_update_echo_base_sql, {root_key, operation_id}, map_file_update_echo_base_row,
                               sql::Caching::uncached);
}

sql::Result<FileUpdateEchoTaskFacts> read_file_update_echo_task_facts(sql::Connection& conn,
                                                                      std::string_view root_key,
                                                                      std::string_view operation_id) {
  return conn.query_single_row(file_update_echo_source_sql, {root_key, operation_id},
                               map_file_update_echo_task_facts, sql::Caching::uncached);
}

}  // namespace velmora::core
