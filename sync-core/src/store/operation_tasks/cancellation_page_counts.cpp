#include "store/operation_tasks/cancellation_page_counts.h"

namespace velmora::core {

namespace {

constexpr std::string_view cancellation_page_count_sql =
    "SELECT COUNT(*) FROM operation_tasks WHERE root_key=?1 AND intent='reconcile_local_observation' "
    "AND json_extract(payload,'$.payload.DirectoryDeleteCancellationV1.parent_source_operation_id')=?2 "
    "AND ((?3 IS NULL AND json_type(payload,'$.payload.DirectoryDeleteCancellationV1.page_after_source_operation_id') "
    "IS NULL) "
    "OR (?3 IS NOT NULL AND json_extract(payload,"
    "'$.payload.DirectoryDeleteCancellationV1.page_after_source_operation_id')=?3)) "
    "AND ((?4 IS NULL AND json_type(payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id') "
    "IS NULL) "
    "OR (?4 IS NOT NULL AND json_extract(payload,"
    "'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id')=?4))";
// The last child's path is built from the array's length.
constexpr std::string_view cancellation_last_child_page_count_sql =
    "SELECT COUNT(*) FROM operation_tasks WHERE root_key=?1 AND intent='reconcile_local_observation' "
    "AND json_extract(payload,'$.payload.DirectoryDeleteCancellationV1.parent_source_operation_id')=?2 "
    "AND json_extract(payload,'$.payload.DirectoryDeleteCancellationV1.parent_sequence')=?3 "
    "AND json_extract(payload,'$.payload.DirectoryDeleteCancellationV1.authority_generation')=?4 "
    "AND ((?6 IS NULL AND json_type(payload,'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id') "
    "IS NULL) "
    "OR (?6 IS NOT NULL AND json_extract(payload,"
    "'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id')=?6)) "
    "AND json_extract(payload,'$.payload.DirectoryDeleteCancellationV1.children[' "
    "|| (json_array_length(json_extract(payload,'$.payload.DirectoryDeleteCancellationV1.children')) - 1) "
    "|| '].source_operation_id')=?5";

}  // namespace

sql::Result<std::int64_t> cancellation_page_count(sql::Connection& conn, const RootKey& root_key,
                                                  std::string_view parent_source_operation_id,
                                                  std::optional<std::string_view> page_after,
                                                  std::optional<std::string_view> scan_predecessor) {
  return conn.query_i64(cancellation_page_count_sql,
                        {root_key.view(), parent_source_operation_id, page_after, scan_predecessor});
}

sql::Result<std::int64_t> cancellation_last_child_page_count(sql::Connection& conn, const RootKey& root_key,
                                                             const CancellationParent& parent,
                                                             std::string_view last_child_operation_id,
                                                             std::optional<std::string_view> scan_predecessor) {
  return conn.query_i64(cancellation_last_child_page_count_sql,
                        {root_key.view(), parent.source_operation_id, parent.sequence, parent.authority_generation,
                         last_child_operation_id, scan_predecessor});
}

}  // namespace velmora::core
