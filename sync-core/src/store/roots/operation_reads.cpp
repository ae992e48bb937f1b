#include "store/roots/operation_reads.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

sql::Result<std::string> first_text(const sql::Row& row) { return row.text(0); }

}  // namespace

sql::Result<std::string> load_operation_payload(sql::Connection& conn, const RootKey& root_key,
                                                std::string_view operation_id) {
  return conn.query_single_row(operation_read_sql::payload, {root_key.view(), operation_id}, &first_text);
}

sql::Result<std::vector<std::string>> list_operation_dependencies(sql::Connection& conn, const RootKey& root_key,
                                                                  std::string_view operation_id, std::int64_t limit) {
  return conn.query_rows(operation_read_sql::dependencies, {root_key.view(), operation_id, limit}, &first_text);
}

sql::Result<std::vector<std::string>> list_all_operation_dependencies(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view operation_id) {
  return conn.query_rows(operation_read_sql::all_dependencies, {root_key.view(), operation_id}, &first_text);
}

sql::Result<std::string> read_store_clock(sql::Connection& conn) {
  return conn.query_single_row(operation_read_sql::store_clock, {}, &first_text);
}

sql::Result<PendingUploadAttempt> read_pending_upload_attempt(const sql::Row& row) {
  PendingUploadAttempt r;
  return sql::RowColumns(row)(r.operation_id)(r.attempt_number).finish(std::move(r));
}

sql::Result<PendingUploadAttempt> find_pending_conflict_copy_upload(sql::Connection& conn, const RootKey& root_key,
                                                                   std::string_view item_id) {
  return conn.query_single_row(operation_read_sql::pending_conflict_copy_upload, {root_key.view(), item_id},
                               &read_pending_upload_attempt);
}

}  // namespace velmora::core
