#include "model/change/read_authorization_events.h"

#include <limits>

namespace velmora::core {

std::uint64_t elapsed_ms(std::uint64_t start_ms, std::uint64_t now_ms) noexcept {
  if (now_ms <= start_ms) return 0;
  // The log writes durations as signed numbers; a larger span would turn negative.
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t span = now_ms - start_ms;
  return span > cap ? cap : span;
}

std::array<TaskExecutionDiagnosticRecord, 2> exact_read_authorization_events(std::uint64_t attempt_number,
                                                                             std::uint64_t request_generation,
                                                                             std::uint64_t start_ms,
                                                                             std::uint64_t now_ms) {
  const std::uint64_t duration = elapsed_ms(start_ms, now_ms);

  TaskExecutionDiagnosticRecord metadata;
  metadata.event = TaskExecutionEvent::execution_succeeded;
  metadata.stage = TaskExecutionStage::content_metadata;
  metadata.operation = TaskExecutionOperation::execute;
  metadata.direction = TaskDirection::download;
  metadata.attempt = attempt_number;
  metadata.duration_ms = duration;

  TaskExecutionDiagnosticRecord authorized;
  authorized.event = TaskExecutionEvent::remote_apply_authorize;
  authorized.stage = TaskExecutionStage::authorize;
  authorized.operation = TaskExecutionOperation::authorize;
  authorized.attempt = attempt_number;
  if (request_generation != 0) authorized.generation = request_generation;
  authorized.authorization_count = 1;
  authorized.duration_ms = duration;

  return {metadata, authorized};
}

void record_exact_read_authorized(TransportDiagnosticDrain& drain, std::string_view sync_run_id,
                                  std::uint64_t attempt_number, std::uint64_t request_generation,
                                  std::uint64_t start_ms, std::uint64_t now_ms) noexcept {
  if (attempt_number == 0) return;
  for (const auto& record : exact_read_authorization_events(attempt_number, request_generation, start_ms, now_ms)) {
    (void)drain.submit(record, sync_run_id);
  }
}

}  // namespace velmora::core
