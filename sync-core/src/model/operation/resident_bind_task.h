#pragma once

// The planned create-placeholder task that binds an existing local file or
// folder as its item's resident placeholder.

#include <cstdint>
#include <optional>
#include <string>

#include "model/operation/plan_task.h"
#include "model/remote_apply/task_payload.h"

namespace velmora::core {

struct ResidentBindTaskParts {
  std::string task_id;  // also its idempotency key: planning it again names the same task
  std::string cause;
  std::string item_id;
  std::string precondition;
  std::uint64_t revision = 0;
  CreatePlaceholderTask create;  // in BindExistingResident mode
};

// The task with the mode's guards at the revision; none when the planned
// task rules refuse it.
std::optional<PlanTaskRecord> build_resident_bind_task(ResidentBindTaskParts parts);

}  // namespace velmora::core
