#pragma once

// Leasing an operation's next attempt.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "operation/definition.h"
#include "operation/vocabulary.h"
#include "operation_store/journal_task.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct OperationLease {
  JournalTask task;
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
