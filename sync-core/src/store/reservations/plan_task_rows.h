#pragma once

// One planned task of the root's current plan, read by its id or appended
// at the end of the plan with the plan's task count kept in step.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/identifier.h"
#include "model/operation/plan_task.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/dispatch_lookups.h"

namespace velmora::core {

// The table `plan_task_table` names, as the enum the statements choose by.
std::expected<PlanTaskTable, StoreError> current_plan_task_table(StateStore& store, const RootKey& root_key);

// The stored columns of the task, none when the plan holds no such task.
sql::Result<std::optional<PlanTaskColumns>> read_plan_task_columns(StateStore& store, const RootKey& root_key,
                                                                   PlanTaskTable table, std::string_view task_id);

// Writes the task's row into the named table ("tasks", "bootstrap_tasks" or
// "final_plan_tasks") at `plan_order`, inside the caller's transaction. A
// task that does not validate is {write, invalid_stored_data}; another table
// name {write, sqlite} without a code; a refused row (a task id, or a final
// plan's idempotency key, already there) {write, sqlite, code}.
std::expected<void, StoreError> insert_plan_task(StateStore& store, std::string_view table, const RootKey& root_key,
                                                 const PlanTaskRecord& task, std::int64_t plan_order);

enum class PlanTaskAppendFailure : std::uint8_t {
  invalid_task,      // the task does not validate
  plan_order,        // the next order cannot be read or is negative
  insert,            // the row was refused
  count,             // the plan's count could not be raised
};

// Inserts the task after the plan's last one and counts it into the plan of
// `generation` (marking the count known). With `count_exactly_one`, a count
// update that does not change exactly one row fails too. Inside the caller's
// transaction; a failure leaves the rollback to the caller.
std::expected<void, PlanTaskAppendFailure> append_plan_task(StateStore& store, const RootKey& root_key,
                                                            PlanTaskTable table, const PlanTaskRecord& task,
                                                            std::int64_t generation, bool count_exactly_one);

}  // namespace velmora::core
