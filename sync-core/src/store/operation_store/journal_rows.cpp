#include "store/operation_store/journal_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view journal_latest_attempt_sql =
    "SELECT attempt_number,state,lease_generation,not_before_unix_ms,retry_count,"
    "(SELECT MAX(every.lease_generation) FROM operation_attempts AS every WHERE every.root_key=?1 "
    "AND every.operation_id=?2) "
    "FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 ORDER BY attempt_number DESC LIMIT 1";

// The checkpoint statements select the columns in the order checkpoint_of
// reads them.
constexpr std::string_view checkpoints_sql =
    "SELECT checkpoint_kind,segment_ordinal,range_start,range_end_exclusive,logical_bytes,content_revision,"
    "content_fingerprint,committed FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view committed_checkpoints_sql =
    "SELECT checkpoint_kind,segment_ordinal,range_start,range_end_exclusive,logical_bytes,content_revision,"
    "content_fingerprint,committed FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2 AND committed=1 "
    "ORDER BY segment_ordinal,checkpoint_kind";

constexpr std::string_view root_checkpoints_sql =
    "SELECT checkpoint_kind,segment_ordinal,range_start,range_end_exclusive,logical_bytes,content_revision,"
    "content_fingerprint,committed FROM transfer_checkpoints WHERE root_key=?1";

constexpr std::string_view checkpoint_sql =
    "SELECT checkpoint_kind,segment_ordinal,range_start,range_end_exclusive,logical_bytes,content_revision,"
    "content_fingerprint,committed FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2 "
    "AND checkpoint_kind=?3 AND segment_ordinal=?4";

sql::Result<LatestAttemptRow> latest_attempt_of(const sql::Row& row) {
  LatestAttemptRow a;
  sql::RowColumns columns(row);
  columns(a.attempt_number).known_word(a.state, attempt_state_from_word);
  columns(a.lease_generation)(a.not_before_unix_ms)(a.retry_count)(a.max_lease_generation);
  return columns.finish(std::move(a));
}

sql::Result<TransferCheckpointRow> checkpoint_of(const sql::Row& row) {
  TransferCheckpointRow c;
  sql::RowColumns columns(row);
  columns(c.kind)(c.segment_ordinal)(c.range_start)(c.range_end_exclusive)(c.logical_bytes)(c.content_revision);
  columns(c.content_fingerprint)(c.committed);
  return columns.finish(std::move(c));
}

}  // namespace

sql::Result<std::optional<LatestAttemptRow>> read_latest_attempt(sql::Connection& conn, std::string_view root_key,
                                                                 std::string_view operation_id) {
  return sql::optional_row(conn.query_single_row(journal_latest_attempt_sql, {root_key, operation_id}, latest_attempt_of));
}

sql::Result<std::vector<TransferCheckpointRow>> read_transfer_checkpoints(sql::Connection& conn,
                                                                          std::string_view root_key,
                                                                          std::string_view operation_id) {
  return conn.query_rows(checkpoints_sql, {root_key, operation_id}, checkpoint_of);
}

sql::Result<std::vector<TransferCheckpointRow>> read_committed_transfer_checkpoints(sql::Connection& conn,
                                                                                    std::string_view root_key,
                                                                                    std::string_view operation_id) {
  return conn.query_rows(committed_checkpoints_sql, {root_key, operation_id}, checkpoint_of);
}

sql::Result<std::vector<TransferCheckpointRow>> read_root_transfer_checkpoints(sql::Connection& conn,
                                                                               std::string_view root_key) {
  return conn.query_rows(root_checkpoints_sql, {root_key}, checkpoint_of);
}

sql::Result<std::optional<TransferCheckpointRow>> read_transfer_checkpoint(sql::Connection& conn,
                                                                           std::string_view root_key,
                                                                           std::string_view operation_id,
                                                                           std::string_view kind,
                                                                           std::int64_t segment_ordinal) {
  return sql::optional_row(
      conn.query_single_row(checkpoint_sql, {root_key, operation_id, kind, segment_ordinal}, checkpoint_of));
}

}  // namespace velmora::core
