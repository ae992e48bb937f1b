#pragma once

// A placeholder create of the root's current plan that the journal has not
// admitted yet, as its planned task.

#include <expected>
#include <optional>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/reservations/current_plan_task.h"

namespace velmora::core {

// The current plan's task `task_id` when it is a "create_placeholder" task
// not yet in `operation_tasks`, with an expected revision equal to the live
// revision of its one affected item, that creates or binds (materialization
// mode CreateIfMissing, the default, or BindExistingResident); none
// otherwise. A failed read is {load, sqlite}; a stored task that does not
// decode is invalid stored data.
std::expected<std::optional<CurrentPlanTask>, StoreError> load_current_plan_tasks(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  std::string_view task_id);

}  // namespace velmora::core
