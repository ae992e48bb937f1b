#include "model/operation/resident_bind_task.h"

#include <utility>

#include "model/operation/placeholder_guards.h"

namespace velmora::core {

std::optional<PlanTaskRecord> build_resident_bind_task(ResidentBindTaskParts parts) {
  auto guards = create_placeholder_guards(PlaceholderMaterializationMode::bind_existing_resident, parts.revision);
  if (!guards) return std::nullopt;
  PlanTaskRecord task;
  task.task_id = std::move(parts.task_id);
  task.causes = {std::move(parts.cause)};
  task.affected = {std::move(parts.item_id)};
  task.preconditions = {std::move(parts.precondition)};
  task.expected_revision = parts.revision;
  task.intent = PlanTaskIntent::create_placeholder;
  task.idempotency_key = task.task_id;
  task.payload = TaskPayload(std::move(parts.create));
  task.guards = std::move(*guards);
  if (!validate_plan_task(task)) return std::nullopt;
  return task;
}

}  // namespace velmora::core
