#pragma once

// Small fixed sets of facts about one operation or one local object, each
// read as one row of one statement. The readers check storage classes only;
// words and JSON documents are the caller's to interpret. No row is the
// no-rows failure, which a caller that expects absence turns into none.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db/sql.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

sql::Result<TaskIntentPayloadRow> read_task_intent_payload_row(sql::Connection& conn, std::string_view root_key,
                                                               std::string_view operation_id);

sql::Result<TaskIdempotencyRow> read_task_idempotency_row(sql::Connection& conn, std::string_view root_key,
                                                          std::string_view operation_id);

sql::Result<LatestAttemptLeaseRow> read_latest_attempt_lease_row(sql::Connection& conn, std::string_view root_key,
                                                                 std::string_view operation_id);

// A task's intent and executor family words with its stored document.
struct TaskExecutorPayloadRow {
  std::string intent;
  std::string executor_family;
  std::string payload;
};
sql::Result<TaskExecutorPayloadRow> map_task_executor_payload_row(const sql::Row& row);
sql::Result<TaskExecutorPayloadRow> read_task_executor_payload_row(sql::Connection& conn, std::string_view root_key,
                                                                   std::string_view operation_id);

// A task whose latest attempt is in the state asked for (`attempt_state`, an
// attempt state word), with that attempt's lease: an unleased latest attempt
// fails the read at its column.
using TaskLatestAttemptRow = TaskWithLatestAttemptRow;
sql::Result<TaskLatestAttemptRow> read_task_latest_attempt_row(sql::Connection& conn, std::string_view root_key,
                                                               std::string_view operation_id,
                                                               std::string_view attempt_state);

// A task's planning facts with the remote-apply effect word its document
// records (empty when it records none). A task expecting no revision fails
// the read at that column.
using TaskRemoteApplyRow = RemoteApplyTaskGuardRow;
sql::Result<TaskRemoteApplyRow> read_task_remote_apply_row(sql::Connection& conn, std::string_view root_key,
                                                           std::string_view operation_id);

// The latest attempt states of a conflict family's preservation, remote-apply
// and copy upload operations, and the remote-apply checkpoint's phase and
// terminal disposition. Always one row; an operation without any attempt
// fails the read at its column.
using ConflictFamilyStateRow = ConflictFamilyProgressRow;
struct ConflictFamilyOperations {
  std::string_view preserve;
  std::string_view apply;
  std::string_view upload;
};
sql::Result<ConflictFamilyStateRow> read_conflict_family_state_row(sql::Connection& conn, std::string_view root_key,
                                                                   const ConflictFamilyOperations& family);

// What dispatch compares of a local object.
struct LocalObjectStateRow {
  std::int64_t platform_identity_generation = 0;
  std::string current_placement;
  std::int64_t current_size = 0;
  std::int64_t local_change_sequence = 0;
  std::optional<std::string> linked_item_id;
  std::string lifecycle;
  std::string dirty_state;
  std::string last_event_id;
  std::string kind;
};
sql::Result<LocalObjectStateRow> map_local_object_state_row(const sql::Row& row);
sql::Result<LocalObjectStateRow> read_local_object_state_row(sql::Connection& conn, std::string_view root_key,
                                                             std::span<const std::uint8_t> local_object_id);

}  // namespace velmora::core
