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
