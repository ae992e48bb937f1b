#include "provider_host/forwarding_port.h"

#include <limits>

namespace velmora::app {

namespace {

constexpr std::uint8_t stale = 11;
constexpr std::uint8_t accepted = 255;

}  // namespace

std::uint64_t CallbackFailureTable::add(const std::vector<std::uint8_t>& payload, std::uint8_t kind,
                                        std::uint8_t code, std::uint64_t count) {
  const std::lock_guard lock(mutex_);
  std::uint64_t& total = counts_[{payload, kind, code}];
  total = count > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + count;
  return total;
}

std::uint64_t CallbackFailureTable::total(const std::vector<std::uint8_t>& payload, std::uint8_t kind,
                                          std::uint8_t code) const {
  const std::lock_guard lock(mutex_);
  const auto it = counts_.find({payload, kind, code});
  return it == counts_.end() ? 0 : it->second;
}

void record_callback_failure(CallbackFailureTable& table, CallbackDiagnosticsSink& sink, std::uint8_t kind,
                             std::vector<std::uint8_t> payload, std::uint64_t generation, std::uint8_t code,
                             std::uint64_t count) {
  if (count == 0) return;
  table.add(payload, kind, code, count);
  // A record the table cannot take is counted above all the same.
  (void)sink.record_payload(kind, std::move(payload), generation, code, 0);
}

std::optional<std::uint32_t> counted_event_code(CountedEventType type,
                                                const std::optional<CallbackDispatchResult>& dispatch) {
  switch (type) {
    case CountedEventType::dispatch: {
      if (!dispatch) return std::nullopt;
      if (std::holds_alternative<DispatchRefusal>(*dispatch)) return 2;
      const std::uint8_t state = std::get<DispatchState>(*dispatch).state;
      if (state > 6) return std::nullopt;
      // States 0 and 1 report as a refusal does; 2 to 6 as 3 to 7.
      return state <= 1 ? 2u : static_cast<std::uint32_t>(state) + 1;
    }
    case CountedEventType::type_1: return 8;
    case CountedEventType::type_2: return 14;
    case CountedEventType::type_3: return 15;
    case CountedEventType::type_4: return 27;
  }
  return std::nullopt;
}

void ProviderForwardingPort::dispatch_counted_events() {
  for (const windows::DiagnosticCount& counted : ingress_.take_diagnostics()) {
    const std::uint8_t code = counted.key.code < 10 ? static_cast<std::uint8_t>(counted.key.code) : 255;
    record_callback_failure(*failures_, sink_, counted.key.kind, event_payload(counted.key.code), generation_,
                            code, counted.count);
  }
}

std::uint8_t ProviderForwardingPort::report_progress(std::uint64_t sequence, std::int64_t total,
                                                     std::int64_t completed, std::int64_t token) {
  const auto answer = ingress_.report_fetch_progress(generation_, sequence, total, completed, token);
  dispatch_counted_events();
  ingress_.drain_pending();
  if (answer.status == windows::progress_status::refused)
    record_callback_failure(*failures_, sink_, 3, event_payload(15), generation_, 255, 1);
  return answer.status == windows::progress_status::sent_or_recorded ? accepted : answer.detail;
}

std::expected<windows::CallbackRequest, std::uint8_t> ProviderForwardingPort::take_request(std::uint64_t sequence) {
  auto taken = ingress_.take_request(generation_, sequence);
  dispatch_counted_events();
  if (!taken) record_callback_failure(*failures_, sink_, 2, event_payload(14), generation_, 0, 1);
  return taken;
}

std::expected<windows::RequestHandle, std::uint8_t> ProviderForwardingPort::request_handle(std::uint64_t sequence) {
  auto handle = ingress_.request_handle(generation_, sequence);
  dispatch_counted_events();
  return handle;
}

std::expected<windows::Outcome, std::uint8_t> ProviderForwardingPort::submit_outcome(windows::Outcome outcome,
                                                                                     std::uint64_t sequence) {
  const windows::Outcome answer = ingress_.submit_outcome(generation_, outcome, sequence);
  dispatch_counted_events();
  ingress_.drain_pending();
  if (answer.kind >= windows::ingress_code::not_accepting) {
    record_callback_failure(*failures_, sink_, 2, event_payload(14), generation_, 0, 1);
    return std::unexpected(stale);
  }
  return answer;
}

}  // namespace velmora::app
