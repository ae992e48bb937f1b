#include "connection/ingress_handle.h"

namespace velmora::windows {

Outcome CallbackIngressHandle::submit_outcome(std::uint64_t presented, Outcome outcome_value, std::uint64_t sequence) {
  if (!current(presented)) return {ingress_code::not_accepting, stale_code};
  return ingress_->submit_outcome(outcome_value, sequence);
}

Outcome CallbackIngressHandle::submit_outcome_flagged(std::uint64_t presented, Outcome outcome_value,
                                                      std::uint64_t sequence) {
  outcome_value.detail |= deferred_mark_bit;
  return submit_outcome(presented, outcome_value, sequence);
}

Outcome CallbackIngressHandle::submit_registration_outcome(std::uint64_t presented, RegistrationType type,
                                                           std::uint64_t sequence) {
  if (!current(presented)) return {ingress_code::not_accepting, stale_code};
  return ingress_->submit_outcome(acknowledgement_for(type, expected_callback_kind(type)), sequence);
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

CancelAnswer CallbackIngressHandle::cancel_fetch(std::uint64_t presented, std::uint64_t sequence) {
  if (!current(presented)) return CancelAnswer{cancel_status::refused, stale_code, std::nullopt, 0, 0};
  return ingress_->cancel_fetch(sequence);
}

std::expected<CallbackRequest, std::uint8_t> CallbackIngressHandle::take_request(std::uint64_t presented,
                                                                                 std::uint64_t sequence) {
  if (!current(presented)) return std::unexpected(stale_code);
  return ingress_->take_request(sequence);
}

std::expected<RequestHandle, std::uint8_t> CallbackIngressHandle::request_handle(std::uint64_t presented,
                                                                                 std::uint64_t sequence) {
  if (!current(presented)) return std::unexpected(stale_code);
  return ingress_->request_handle(sequence);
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

namespace {

constexpr CodeDetail stale_detail{stale_code, 0};

// Another process's delete whose flags name the item's kind.
bool classified_delete(const CallbackRequest& request) {
  const auto* target = std::get_if<DeleteData>(&request.target);
  if (request.kind != CallbackKind::delete_item || request.own_process || target == nullptr) return false;
  return request.callback_flags == (target->is_directory ? 1u : 0u);
}

// Whether the registry holds the request, without waiting for it.
std::optional<bool> holds_without_waiting(CallbackLanes& lanes, std::uint64_t sequence) {
  std::unique_lock lock(lanes.registry_lock, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return lanes.registry.holds(sequence);
}

}  // namespace

std::uint8_t CallbackIngressHandle::mark_failed(std::uint64_t presented) {
  if (!current(presented)) return stale_code;
  ingress_->lanes().failed.store(true);
  return ingress_code::done;
}

CodeDetail CallbackIngressHandle::admit_callback_for_connection(std::uint64_t presented,
                                                                const CallbackRequest& request) {
  if (!current(presented) || !classified_delete(request) || !request.file_id) return stale_detail;
  return ingress_->accept_delete(request.sequence, [] { return true; });
}

CodeDetail CallbackIngressHandle::admit_prepared_delete(std::uint64_t presented, const CallbackRequest& request) {
  const auto* target = std::get_if<DeleteData>(&request.target);
  if (!current(presented) || request.kind != CallbackKind::delete_item || request.callback_flags != 1 ||
      request.own_process || target == nullptr || !target->is_directory)
    return stale_detail;
  return ingress_->accept_delete_mapped(request.sequence);
}

std::uint8_t CallbackIngressHandle::accept_prepared_rename(const CallbackRequest& request) {
  if (request.kind != CallbackKind::rename || request.origin != 1 || request.own_process) return stale_code;
  return ingress_->accept_prepared_rename(request.sequence);
}

std::expected<std::uint8_t, std::uint8_t> CallbackIngressHandle::prepare_rename_target(
    std::uint64_t presented, const CallbackRequest& request) {
  if (!current(presented) || request.origin != 1) return std::unexpected(stale_code);
  if (holds_without_waiting(ingress_->lanes(), request.sequence) != true) return std::unexpected(stale_code);
  return ingress_->prepare_rename_target(request.sequence);
}

std::uint16_t CallbackIngressHandle::pending_if_current(std::uint64_t presented, std::uint64_t sequence) {
  constexpr std::uint16_t pending = 511;
  constexpr std::uint16_t busy = 13;
  if (!current(presented)) return ingress_code::done;
  const auto held = holds_without_waiting(ingress_->lanes(), sequence);
  if (!held) return busy;
  return *held ? pending : ingress_code::done;
}

bool CallbackIngressHandle::drain_pending() { return ingress_->process_queued(); }

std::vector<DiagnosticCount> CallbackIngressHandle::take_diagnostics() { return ingress_->take_diagnostics(); }

std::expected<FetchHandle, std::uint8_t> CallbackIngressHandle::abandon_fetch_unless_completed(
    const FetchHandle& fetch) {
  if (fetch.generation != generation_ || !fetch.cell) return std::unexpected(stale_code);
  if (fetch.cell->state() != CallbackCompletionCell::open) return fetch;
  if (auto abandoned = ingress_->abandon_fetch(fetch.sequence)) return abandoned;
  // Completed between the look and the abandon.
  if (fetch.cell->state() != CallbackCompletionCell::open) return fetch;
  return std::unexpected(stale_code);
}

std::uint16_t CallbackIngressHandle::settle_registered_request(const CallbackRequest& request) {
  constexpr std::uint16_t acknowledged = 511;
  if (!binding_ || !binding_->registrations || binding_->generation != generation_) return ingress_code::done;
  const auto* target = std::get_if<DeleteData>(&request.target);
  // The callback's flags must name the item's own kind, as for another
  // process's delete; an identity that is not ours is never settled here.
  if (request.kind != CallbackKind::delete_item || !request.own_process || target == nullptr || !request.file_id ||
      request.callback_flags != (target->is_directory ? 1u : 0u))
    return ingress_code::done;
  const auto identity = core::parse_placeholder_identity_blob(request.file_identity);
  if (!identity) return ingress_code::done;
  if (!binding_->registrations->consume_own_delete(binding_->generation, *request.file_id, *identity,
                                                   binding_->connection))
    return ingress_code::done;
  const Outcome sent = ingress_->submit_outcome({outcome::acknowledge_delete, 0}, request.sequence);
  if (sent.kind == outcome::acknowledge_delete) return acknowledged;
  if (sent.kind == ingress_code::done) return ingress_code::done;
  return sent.detail;
}

WeakIngressHandle CallbackIngressHandle::downgrade() const {
  return WeakIngressHandle(ingress_->shared_lanes(), ingress_->lanes().connection_id);
}

std::shared_ptr<CallbackLanes> WeakIngressHandle::live() const {
  auto state = state_.lock();
  if (!state || state->connection_id != connection_id_ || state->failed.load()) return nullptr;
  return state;
}

std::optional<std::uint64_t> WeakIngressHandle::current_connection_id() const {
  if (!live()) return std::nullopt;
  return connection_id_;
}

std::uint8_t WeakIngressHandle::enable_pre_operations() const {
  const auto state = live();
  if (!state) return stale_code;
  state->preoperation.store(true);
  return ingress_code::done;
}

}  // namespace velmora::windows
