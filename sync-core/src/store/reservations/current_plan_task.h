#pragma once

// Walking a root's current task plan one planned task at a time, in plan
// order. The plan's tasks live in `tasks`, or in `final_plan_tasks` for a
// bounded final projection; the plan header says which.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "model/operation/plan_task.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// "final_plan_tasks" when the root's plan is a bounded final projection,
// otherwise (no plan header included) "tasks".
std::expected<std::string_view, StoreError> plan_task_table(StateStore& store, const RootKey& root_key);

// Where a walk of the plan stands: the last task handed out. A finished
// cursor starts the walk again from the first task.
struct PlanTaskCursor {
  std::int64_t plan_order = 0;
  std::string task_id;
  bool finished = false;
};

// A planned task's stored columns after its plan order, in that column
// order (plan_order, task_id, causes, affected, preconditions,
// expected_revision, intent, idempotency_key, payload, guards).
struct PlanTaskRow {
  std::int64_t plan_order = 0;
  PlanTaskColumns columns;
};
sql::Result<PlanTaskRow> read_plan_task_row(const sql::Row& row);

struct CurrentPlanTask {
  PlanTaskRecord task;
  std::int64_t plan_order = 0;
  std::uint64_t generation = 0;
};

// The first task after the cursor (by plan order, then task id) of the
// root's plan of `generation`; none when there is none. A stored task that
// does not decode is invalid stored data.
std::expected<std::optional<CurrentPlanTask>, StoreError> read_current_plan_task(
    StateStore& store, const RootKey& root_key, std::uint64_t generation, const std::optional<PlanTaskCursor>& cursor);

}  // namespace velmora::core
