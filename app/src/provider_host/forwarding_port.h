#pragma once

// The application's way back into a connection's callback ingress: each
// operation forwards one request under the connection generation the port
// was built for, then moves the events the ingress counted into the
// callback diagnostics, and records a failure diagnostic when the ingress
// refused.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "connection/ingress_handle.h"
#include "provider_host/callback_diagnostics.h"
#include "provider_host/callback_owners.h"

namespace velmora::app {

// The host's counts of callback failures, by payload, kind and code.
class CallbackFailureTable {
 public:
  // Adds `count` (saturating) and answers the new total.
  std::uint64_t add(const std::vector<std::uint8_t>& payload, std::uint8_t kind, std::uint8_t code,
                    std::uint64_t count);
  std::uint64_t total(const std::vector<std::uint8_t>& payload, std::uint8_t kind, std::uint8_t code) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::tuple<std::vector<std::uint8_t>, std::uint8_t, std::uint8_t>, std::uint64_t> counts_;
};

// Counts the failure and hands a record to the sink's direct form.
void record_callback_failure(CallbackFailureTable& table, CallbackDiagnosticsSink& sink, std::uint8_t kind,
                             std::vector<std::uint8_t> payload, std::uint64_t generation, std::uint8_t code,
                             std::uint64_t count);

// The event types the host counts for a connection and the event code each
// is reported under; a type-0 event carries its callback dispatch result.
enum class CountedEventType : std::uint8_t { dispatch = 0, type_1 = 1, type_2 = 2, type_3 = 3, type_4 = 4 };
std::optional<std::uint32_t> counted_event_code(CountedEventType type,
                                                const std::optional<CallbackDispatchResult>& dispatch = std::nullopt);

class ProviderForwardingPort {
 public:
  // `generation` is the connection generation the port acts for; once the
  // ingress is of another one, every operation is stale (11).
  ProviderForwardingPort(windows::CallbackIngressHandle ingress, std::uint64_t generation,
                         std::shared_ptr<CallbackFailureTable> failures, std::shared_ptr<DiagnosticsSlotSink> sink)
      : ingress_(std::move(ingress)),
        generation_(generation),
        failures_(std::move(failures)),
        sink_(std::move(sink), SinkForm::direct) {}

  // 255 when the ingress accepted the report, otherwise its code.
  std::uint8_t report_progress(std::uint64_t sequence, std::int64_t total, std::int64_t completed, std::int64_t token);
  // The request's description; a failure (11 stale or not pending, 13 busy)
  // is also recorded with event code 14.
  std::expected<windows::CallbackRequest, std::uint8_t> take_request(std::uint64_t sequence);
  // A handle on a live or queued request, bound to the ingress; 11 otherwise.
  std::expected<windows::RequestHandle, std::uint8_t> request_handle(std::uint64_t sequence);
  // The outcome as queued when accepted; 11 when refused.
  std::expected<windows::Outcome, std::uint8_t> submit_outcome(windows::Outcome outcome, std::uint64_t sequence);

 private:
  // Every event count the ingress accumulated, into diagnostics.
  void dispatch_counted_events();

  windows::CallbackIngressHandle ingress_;
  std::uint64_t generation_;
  std::shared_ptr<CallbackFailureTable> failures_;
  CallbackDiagnosticsSink sink_;
};

}  // namespace velmora::app
