#include "model/operation/local_observation_task.h"

#include <span>
#include <string>
#include <utility>
#include <variant>

#include "model/operation/stored_words.h"

namespace velmora::core {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One cause, one assertion, nothing to wait for, nothing to guard, and the
// plain metadata task: the id alone makes planning it twice harmless.
bool has_observation_task_shape(const OperationDefinition& d) {
  const auto* metadata = std::get_if<MetadataPayload>(&d.payload());
  return d.executor_family() == ExecutorFamily::metadata && metadata != nullptr && metadata->task.is_none() &&
         d.source_event_ids().size() == 1 && d.preconditions().size() == 1 &&
         d.preconditions().front() == local_observation_assertion && d.dependencies().empty() &&
         d.guards().empty() && !d.expected_revision() && d.idempotency_key() == d.operation_id();
}

}  // namespace

std::string_view word(LocalObservationTaskRefusal refusal) noexcept {
  switch (refusal) {
    case LocalObservationTaskRefusal::shape_mismatch:
      return "shape_mismatch";
    case LocalObservationTaskRefusal::digest_mismatch:
      return "digest_mismatch";
    case LocalObservationTaskRefusal::invalid_identifier:
      return "invalid_identifier";
  }
  return "unknown";
}

std::expected<std::optional<OperationId>, LocalObservationTaskRefusal> local_observation_operation_id(
    std::string_view key, const OperationDefinition& d) {
  using R = LocalObservationTaskRefusal;
  if (d.intent() != OperationIntent::reconcile_local_observation) return std::optional<OperationId>{};
  // The size limits hold already: no definition is built without them.
  if (!has_observation_task_shape(d)) return std::unexpected(R::shape_mismatch);
  if (local_observation_task_digest(bytes_of(key), bytes_of(d.source_event_ids().front())) != d.operation_id())
    return std::unexpected(R::digest_mismatch);
  auto id = OperationId::from(d.operation_id());
  if (!id) return std::unexpected(R::invalid_identifier);
  return std::optional<OperationId>(std::move(*id));
}

}  // namespace velmora::core
