#include "connection/ingress_handle.h"

namespace velmora::windows {

Outcome CallbackIngressHandle::submit_outcome(std::uint64_t presented, Outcome outcome_value, std::uint64_t sequence) {
  if (!current(presented)) return {ingress_code::not_accepting, stale_code};
  return ingress_->submit_outcome(outcome_value, sequence);
}

std::expected<std::optional<CallbackRequest>, std::uint8_t> CallbackIngressHandle::take_next_request() {
  return ingress_->take_next_request(false);
}

std::expected<std::optional<CallbackRequest>, std::uint8_t> CallbackIngressHandle::take_next_priority_request() {
  return ingress_->take_next_request(true);
}

std::expected<std::vector<DecidedEntry>, std::uint8_t> CallbackIngressHandle::close(std::uint64_t presented) {
  if (!current(presented)) return std::unexpected(stale_code);
  return ingress_->close();
}

std::expected<std::optional<std::chrono::nanoseconds>, std::uint8_t> CallbackIngressHandle::next_deadline(
    std::uint64_t presented) {
  if (!current(presented)) return std::unexpected(stale_code);
  return ingress_->next_deadline();
}

std::expected<std::vector<DecidedEntry>, std::uint8_t> CallbackIngressHandle::expire_overdue(std::uint64_t presented) {
  if (!current(presented)) return std::unexpected(stale_code);
  return ingress_->expire_overdue();
}

std::uint8_t CallbackIngressHandle::cancel_fetch(std::uint64_t presented, std::uint64_t sequence) {
  if (!current(presented)) return stale_code;
  return ingress_->cancel_fetch(sequence);
}

std::expected<FetchHandle, std::uint8_t> CallbackIngressHandle::fetch_handle(std::uint64_t presented,
                                                                             std::uint64_t sequence) {
  if (!current(presented)) return std::unexpected(stale_code);
  return ingress_->fetch_handle(sequence);
}

ProgressAnswer CallbackIngressHandle::report_fetch_progress(std::uint64_t presented, std::uint64_t sequence,
                                                            std::int64_t total, std::int64_t completed,
                                                            std::int64_t mark) {
  if (!current(presented)) return {progress_status::refused, stale_code};
  return ingress_->report_fetch_progress(sequence, total, completed, mark);
}

std::uint8_t CallbackIngressHandle::retire_cancel_fetch(std::uint64_t presented, std::uint64_t sequence) {
  if (!current(presented)) return stale_code;
  return ingress_->retire_request(sequence, CallbackKind::cancel_fetch_data);
}

std::uint8_t CallbackIngressHandle::retire_open_completion(std::uint64_t presented, std::uint64_t sequence) {
  if (!current(presented)) return stale_code;
  return ingress_->retire_request(sequence, CallbackKind::open_completion);
}

std::uint8_t CallbackIngressHandle::retire_close_completion(std::uint64_t presented, std::uint64_t sequence) {
  if (!current(presented)) return stale_code;
  return ingress_->retire_request(sequence, CallbackKind::close_completion);
}

std::uint8_t CallbackIngressHandle::resolve_registration(std::uint64_t presented, std::uint64_t sequence) {
  if (!current(presented)) return stale_code;
  return ingress_->acknowledge_completion(sequence);
}

std::uint8_t CallbackIngressHandle::transfer_data(std::uint64_t presented, std::uint64_t sequence,
                                                  std::int64_t offset, std::int64_t file_size,
                                                  std::vector<std::uint8_t> data) {
  if (!current(presented)) return stale_code;
  return ingress_->transfer_data(sequence, offset, file_size, std::move(data));
}

bool CallbackIngressHandle::drain_pending() { return ingress_->process_queued(); }

std::vector<DiagnosticCount> CallbackIngressHandle::take_diagnostics() { return ingress_->take_diagnostics(); }

}  // namespace velmora::windows
