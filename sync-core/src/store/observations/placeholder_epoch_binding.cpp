#include "store/observations/placeholder_epoch_binding.h"

#include <utility>
#include <variant>

namespace velmora::core {

std::optional<OperationDefinition> bind_task_payload_epoch(const OperationDefinition& definition,
                                                           std::uint64_t epoch) {
  if (epoch == 0) return std::nullopt;
  OperationPayload payload;
  const OperationPayload& current = definition.payload();
  if (const auto* meta = std::get_if<MetadataPayload>(&current)) {
    if (meta->task.create_placeholder() == nullptr) return std::nullopt;
    payload = PlaceholderMaterializationPayload{meta->task, PlaceholderEpochBindingV1{epoch}};
  } else if (const auto* bound = std::get_if<PlaceholderMaterializationPayload>(&current)) {
    if (bound->task.create_placeholder() == nullptr || bound->binding.identity_generation != epoch) {
      return std::nullopt;
    }
    payload = current;
  } else {
    return std::nullopt;
  }

  OperationDefinitionParts parts;
  parts.operation_id = definition.operation_id();
  parts.source_event_ids = definition.source_event_ids();
  parts.affected_identities = definition.affected_identities();
  parts.expected_revision = definition.expected_revision();
  parts.preconditions = definition.preconditions();
  parts.intent = definition.intent();
  parts.payload = std::move(payload);
  parts.guards = definition.guards();
  parts.dependencies = definition.dependencies();
  parts.priority = definition.priority();
  parts.generation = definition.generation();
  parts.idempotency_key = definition.idempotency_key();
  auto built = build_operation_definition(std::move(parts));
  if (!built) return std::nullopt;
  return std::move(*built);
}

}  // namespace velmora::core
