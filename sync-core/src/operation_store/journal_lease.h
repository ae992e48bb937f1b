#pragma once

// Reading a stored operation back and leasing its next attempt.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "operation/definition.h"
#include "operation/vocabulary.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A task row rebuilt through the definition builder, so a row that no longer
// passes its checks never loads.
struct StoredOperationTask {
  std::string plan_id;
  OperationDefinition definition;
  std::int64_t created_order = 0;
};

// Inside the caller's transaction: the task, none when the root has no such
// operation, invalid stored data for a row that does not rebuild, or a load
// failure.
std::expected<std::optional<StoredOperationTask>, StoreError> load_operation_task(sql::Connection& conn,
                                                                                 std::string_view root_key,
                                                                                 std::string_view operation_id);

// The task read in a read transaction of its own that is rolled back (or in
// the caller's, when one is open). A missing operation is not-found; invalid
// ids are invalid input.
std::expected<StoredOperationTask, StoreError> read_operation_task(StateStore& store, std::string_view root_key,
                                                                   std::string_view operation_id);

struct OperationLease {
  StoredOperationTask task;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
};

// Inside the caller's transaction (none open is invalid input), leases the operation's next attempt: a new
// "running" row numbered one above the latest, with a lease generation above
// every earlier one of the operation and started at `now_unix_ms`. None when
// the operation may not start now: its latest attempt is running, blocked or
// finished, waits for a retry time not yet due, or is pending on a
// prerequisite whose latest attempt has not succeeded. An unknown operation
// or one without attempts is the journal failure "unknown_operation" /
// "missing_attempt"; a stored attempt number or lease generation that cannot
// go one higher is invalid stored data.
std::expected<std::optional<OperationLease>, StoreError> lease_operation_attempt(StateStore& store,
                                                                                std::string_view root_key,
                                                                                std::string_view operation_id,
                                                                                std::int64_t now_unix_ms);

}  // namespace velmora::core
