#pragma once

// One-statement reads over an operation's task and attempt rows and the
// store's clock. Each runs in its caller's transaction and writes nothing;
// finding no row is the connection layer's no-rows failure, which the caller
// takes as absent or as a failure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace operation_read_sql {
// ?1 root, ?2 operation.
inline constexpr std::string_view payload = "SELECT payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2";
// ?1 root, ?2 operation, ?3 attempt number.
inline constexpr std::string_view attempt_state =
    "SELECT state FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";
// ?1 root, ?2 operation; the first form takes ?3, at most this many.
inline constexpr std::string_view dependencies =
    "SELECT depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2"
    " ORDER BY depends_on_operation_id LIMIT ?3";
inline constexpr std::string_view all_dependencies =
    "SELECT depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2"
    " ORDER BY depends_on_operation_id";
// ?1 root, ?2 item: the newest unstarted upload of the item's conflict copy
// while its conflict still has an active tail.
inline constexpr std::string_view pending_conflict_copy_upload =
    "SELECT task.operation_id,attempt.attempt_number FROM operation_tasks AS task"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " WHERE task.root_key=?1 AND task.intent='upload_content'"
    " AND EXISTS(SELECT 1 FROM json_each(task.affected_identities) AS affected WHERE affected.value=?2)"
    " AND EXISTS(SELECT 1 FROM conflict_records AS conflict WHERE conflict.root_key=task.root_key"
    " AND conflict.item_id=?2 AND conflict.conflict_kind='unique_content'"
    " AND conflict.upload_operation_id=task.operation_id AND conflict.active_tail_generation IS NOT NULL)"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id)"
    " AND attempt.state IN ('pending','runnable')"
    " ORDER BY task.created_order DESC,task.operation_id DESC LIMIT 1";
// UTC, "YYYY-MM-DD HH:MM:SS".
inline constexpr std::string_view store_clock = "SELECT strftime('%Y-%m-%d %H:%M:%S','now')";
}  // namespace operation_read_sql

// The task's stored payload document, as text.
sql::Result<std::string> load_operation_payload(sql::Connection& conn, const RootKey& root_key,
                                                std::string_view operation_id);

// The operation's prerequisites in byte order, at most `limit`; a caller that
// must refuse an overlong list asks for one more than it accepts.
sql::Result<std::vector<std::string>> list_operation_dependencies(sql::Connection& conn, const RootKey& root_key,
                                                                  std::string_view operation_id, std::int64_t limit);

// Every prerequisite of the operation, in byte order.
sql::Result<std::vector<std::string>> list_all_operation_dependencies(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view operation_id);

struct PendingUploadAttempt {
  std::string operation_id;
  std::int64_t attempt_number = 0;

  friend bool operator==(const PendingUploadAttempt&, const PendingUploadAttempt&) = default;
};
sql::Result<PendingUploadAttempt> read_pending_upload_attempt(const sql::Row& row);

// The unstarted upload of the item's conflict copy that a delete of its file
// must seal; absent (the no-rows failure) when there is none.
sql::Result<PendingUploadAttempt> find_pending_conflict_copy_upload(sql::Connection& conn, const RootKey& root_key,
                                                                   std::string_view item_id);

// The database's current UTC time in the store's date-time form.
sql::Result<std::string> read_store_clock(sql::Connection& conn);

}  // namespace velmora::core
