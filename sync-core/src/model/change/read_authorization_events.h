#pragma once

// The two task-execution events that an exact content read records once the
// service's download authorisation for it has been accepted: the content
// metadata step of the task succeeded, and the download was authorised.

#include <array>
#include <cstdint>
#include <string_view>

#include "model/diagnostics_drain.h"

namespace velmora::core {

// Milliseconds from `start_ms` to `now_ms`: 0 when the clock reads below the
// start, and never beyond the largest signed 64-bit value.
std::uint64_t elapsed_ms(std::uint64_t start_ms, std::uint64_t now_ms) noexcept;

// The two events, in the order they are submitted. A request generation of 0
// is left out of the second event.
std::array<TaskExecutionDiagnosticRecord, 2> exact_read_authorization_events(std::uint64_t attempt_number,
                                                                             std::uint64_t request_generation,
                                                                             std::uint64_t start_ms,
                                                                             std::uint64_t now_ms);

// Offers both events to the drain, first then second, with the client's sync
// run id. `now_ms` is the client's clock read once, after the answer was
// accepted. A read without an attempt number (0) records nothing. Whatever the
// drain does with the records (queue, drop, refuse) does not reach the read.
void record_exact_read_authorized(TransportDiagnosticDrain& drain, std::string_view sync_run_id,
                                  std::uint64_t attempt_number, std::uint64_t request_generation,
                                  std::uint64_t start_ms, std::uint64_t now_ms) noexcept;

}  // namespace velmora::core
