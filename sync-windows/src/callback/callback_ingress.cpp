#include "callback/callback_ingress.h"

#include <algorithm>
#include <limits>

#include "broken_invariant.h"
#include "placeholders/native_opens.h"
#include "raw/cloud_filter_table.h"

namespace velmora::windows {

namespace {

using namespace ingress_code;

constexpr std::int64_t chunk_alignment = 4096;

std::atomic<std::uint64_t> configuration_counter{1};

bool is_completion(CallbackKind kind) {
  return kind == CallbackKind::delete_completion || kind == CallbackKind::rename_completion;
}

CallbackReply reply_for(const PendingCallback& pending, std::uint8_t outcome_kind) {
  // A fetch whose range the platform already holds is owed nothing more: it
  // turns down a failed transfer sent then, and the request would stay
  // unanswered until the connection's drain gives up.
  if (required_range_transferred(pending)) return CallbackReply::of(ReplyTag::nothing);
  switch (outcome_kind) {
    case outcome::acknowledge_rename:
      return CallbackReply::of(ReplyTag::rename_acknowledged);
    case outcome::acknowledge_delete:
      return CallbackReply::of(ReplyTag::delete_acknowledged);
    case outcome::acknowledge_dehydrate:
      if (pending.default_reply.tag == ReplyTag::dehydrate_refused)
        return CallbackReply::dehydrate(ReplyTag::dehydrate_acknowledged, pending.default_reply.identity);
      return pending.default_reply;
    default:
      return pending.default_reply;
  }
}

}  // namespace

std::expected<IngressConfiguration, IngressConfigurationError> check_ingress_configuration(
    const IngressConfiguration& c, std::atomic<std::uint64_t>& counter) {
  if (c.max_entries > CallbackRegistry::max_entries) return std::unexpected(IngressConfigurationError::MaximumEntriesExceeded);
  if (c.priority_capacity == 0) return std::unexpected(IngressConfigurationError::P0CapacityZero);
  if (c.priority_capacity > c.max_entries) return std::unexpected(IngressConfigurationError::P0CapacityExceedsMaximum);
  if (c.lower_capacity > c.max_entries - c.priority_capacity)
    return std::unexpected(IngressConfigurationError::LowerCapacityExceedsAvailable);
  if (counter.fetch_add(1) == 0) return std::unexpected(IngressConfigurationError::MaximumEntriesExceeded);
  return c;
}

std::expected<IngressConfiguration, IngressConfigurationError> check_ingress_configuration(
    const IngressConfiguration& c) {
  return check_ingress_configuration(c, configuration_counter);
}

std::shared_ptr<CallbackIngress> CallbackIngress::create(std::shared_ptr<CallbackLanes> lanes,
                                                         std::shared_ptr<CallbackCompletionPort> port,
                                                         std::uint64_t generation,
                                                         std::shared_ptr<MonotonicClock> clock,
                                                         IngressConfiguration configuration) {
  const auto checked = check_ingress_configuration(configuration);
  // The lanes and the registry are built for exactly these sizes.
  ensure(checked && checked->max_entries == CallbackRegistry::max_entries &&
             checked->priority_capacity == CallbackRegistry::priority_capacity &&
             checked->lower_capacity == CallbackRegistry::lower_capacity,
         "fixed callback ingress configuration");
  return std::shared_ptr<CallbackIngress>(new CallbackIngress(std::move(lanes), std::move(port), generation,
                                                              std::move(clock), checked->max_entries));
}

CallbackIngress::CallbackIngress(std::shared_ptr<CallbackLanes> lanes, std::shared_ptr<CallbackCompletionPort> port,
                                 std::uint64_t generation, std::shared_ptr<MonotonicClock> clock,
                                 std::size_t entry_limit)
    : lanes_(std::move(lanes)),
      port_(std::move(port)),
      generation_(generation),
      clock_(std::move(clock)),
      entry_limit_(entry_limit) {}

// ---- bookkeeping ----

void CallbackIngress::count(std::uint8_t severity, std::uint32_t code, CallbackKind kind) {
  const std::lock_guard lock(counters_mutex_);
  auto& value = counters_[DiagnosticKey{severity, code, windows::code(kind)}];
  if (value != std::numeric_limits<std::uint64_t>::max()) ++value;
}

std::expected<std::optional<CallbackRequest>, std::uint8_t> CallbackIngress::take_next_request(bool priority_only) {
  std::optional<CallbackRequest> request;
  {
    std::unique_lock state(lanes_->state_lock, std::try_to_lock);
    if (!state.owns_lock()) return std::unexpected(busy);
    const std::lock_guard registry(lanes_->registry_lock);
    request = lanes_->registry.take_next(priority_only);
  }
  lanes_->bump_change();
  return request;
}

std::vector<DiagnosticCount> CallbackIngress::take_diagnostics() {
  std::map<DiagnosticKey, std::uint64_t> taken;
  {
    const std::lock_guard lock(counters_mutex_);
    taken.swap(counters_);
  }
  std::vector<DiagnosticCount> out;
  for (const auto& [key, value] : taken) out.push_back({key, value});
  return out;
}

void CallbackIngress::bump_settled() {
  {
    const std::lock_guard lock(settled_mutex_);
    ++settled_;
  }
  settled_changed_.notify_all();
}

void CallbackIngress::enter_dispatcher() { in_flight_.fetch_add(1); }

void CallbackIngress::leave_dispatcher() {
  in_flight_.fetch_sub(1);
  bump_settled();
}

std::shared_ptr<PendingCallback> CallbackIngress::find_pending(std::uint64_t sequence) const {
  const auto it = pending_.find(sequence);
  return it == pending_.end() ? nullptr : it->second;
}

void CallbackIngress::forget_pending(const PendingCallback& pending) {
  pending_.erase(pending.sequence);
  if (pending.kind == CallbackKind::fetch_data) {
    const auto key = std::make_pair(pending.transfer_key, pending.request_key);
    const auto it = fetch_index_.find(key);
    if (it != fetch_index_.end() && it->second == pending.sequence) fetch_index_.erase(it);
  }
}

void CallbackIngress::queue_outcome(Outcome outcome_value, std::uint64_t sequence) {
  auto pending = find_pending(sequence);
  if (!pending) return;
  pending->decided = true;
  forget_pending(*pending);
  outcomes_.push_back(QueuedOutcome{outcome_value, std::move(pending), sequence, false});
}

void CallbackIngress::retire(const std::shared_ptr<PendingCallback>& pending) {
  forget_pending(*pending);
  pending->closed = true;
  if (pending->activity_in_flight > 0) retiring_.push_back(pending);
}

void CallbackIngress::release_activity(const std::shared_ptr<PendingCallback>& pending, bool transfer) {
  {
    const std::lock_guard lock(pending_mutex_);
    if (pending->activity_in_flight > 0) --pending->activity_in_flight;
    if (transfer && pending->transfers_in_flight > 0) --pending->transfers_in_flight;
  }
  pending_changed_.notify_all();
}

// ---- admission ----

std::uint8_t CallbackIngress::admission_check(const CallbackAdmission& a, PreoperationCallbackData& target) const {
  if (!accepting_.load() || lanes_->failed.load()) return refused;
  if (a.file_identity.empty()) return missing;
  if (a.file_identity.size() > max_file_identity_length) return identity_too_long;
  if (a.required) {
    if (a.required->length <= 0 || a.required->offset < 0 ||
        a.required->offset > std::numeric_limits<std::int64_t>::max() - a.required->length)
      return empty_range;
  }
  if (a.optional_range.form == OptionalRange::Form::range && a.optional_range.end <= a.optional_range.offset)
    return empty_range;
  if ((a.kind == CallbackKind::fetch_data || a.kind == CallbackKind::cancel_fetch_data) && !a.required)
    return missing;
  std::optional<std::u16string_view> target_view;
  if (a.target) target_view = *a.target;
  target = validate_preoperation_callback_data(a.preoperation, target_view, a.flags);
  if (std::holds_alternative<InvalidPreoperationData>(target)) return missing;
  return done;
}

AdmissionAnswer CallbackIngress::admit(const std::shared_ptr<PendingCallback>& pending,
                                       const CallbackAdmission& a, std::int64_t cancel_transfer_key,
                                       std::int64_t cancel_request_key) {
  AdmissionAnswer answer;
  const std::lock_guard state(lanes_->state_lock);
  const std::lock_guard lock(pending_mutex_);

  std::shared_ptr<PendingCallback> attached;
  if (a.kind == CallbackKind::cancel_fetch_data) {
    const auto it = fetch_index_.find({cancel_transfer_key, cancel_request_key});
    if (it != fetch_index_.end()) attached = find_pending(it->second);
    if (!attached) {
      answer.code = busy;
      return answer;
    }
  }

  PreoperationCallbackData target;
  if (const std::uint8_t check = admission_check(a, target); check != done) {
    answer.code = check;
    return answer;
  }
  CallbackRequest request;
  request.attached = attached;
  if (a.required) request.required_range = ByteRange{a.required->offset, a.required->offset + a.required->length};
  request.file_id = a.file_id;
  request.optional_range = a.optional_range;
  request.target = std::move(target);
  request.callback_flags = a.callback_flags;
  request.file_identity.assign(a.file_identity.begin(), a.file_identity.end());
  request.path = a.path;
  request.origin = 1;
  request.sequence = next_request_sequence();
  request.own_process = a.own_process;
  request.kind = a.kind;
  request.admitted_ms = clock_.now_ms();

  const std::size_t held = outcomes_.size() + retiring_.size() + pending_.size();
  if (!accepting_.load() || held >= entry_limit_) {
    answer.code = busy;
    return answer;
  }
  pending->sequence = request.sequence;
  pending->required_range = request.required_range;
  if (request.required_range) pending->transferred_through = request.required_range->offset;
  pending_.emplace(request.sequence, pending);
  if (a.kind == CallbackKind::fetch_data) fetch_index_[{pending->transfer_key, pending->request_key}] = request.sequence;

  SubmitResult submitted = SubmitResult::refused;
  bool submitted_at_all = true;
  {
    std::unique_lock registry(lanes_->registry_lock, std::defer_lock);
    if (is_notification(a.kind)) {
      // A notification never waits for a contended registry.
      if (!registry.try_lock()) {
        submitted = is_completion(a.kind) ? SubmitResult::dropped_missed_event : SubmitResult::dropped;
        submitted_at_all = false;
      }
    } else {
      registry.lock();
    }
    if (submitted_at_all) {
      if (lanes_->failed.load()) {
        forget_pending(*pending);
        answer.code = refused;
        return answer;
      }
      submitted = lanes_->registry.submit(request, request.admitted_ms);
    }
  }
  switch (submitted) {
    case SubmitResult::queued:
      answer.admission = Admission::queued;
      answer.request = std::move(request);
      return answer;
    case SubmitResult::dropped:
      answer.admission = Admission::dropped;
      break;
    case SubmitResult::dropped_missed_event:
      answer.admission = Admission::dropped_missed_event;
      break;
    case SubmitResult::refused:
      answer.code = registry_refused;
      break;
  }
  forget_pending(*pending);
  return answer;
}

// ---- completion ----

bool CallbackIngress::complete_with_reply(const std::shared_ptr<PendingCallback>& pending, std::uint8_t outcome_kind) {
  CallbackReply reply;
  {
    std::unique_lock lock(pending_mutex_);
    pending_changed_.wait(lock, [&] { return pending->activity_in_flight == 0; });
    reply = reply_for(*pending, outcome_kind);
  }
  const bool failed =
      port_->execute_operation(pending->connection_key, pending->transfer_key, pending->request_key, reply);
  if (failed) count(2, refused, pending->kind);
  return !failed;
}

bool CallbackIngress::process_queued() {
  if (drain_requested_.load()) drain();
  {
    std::unique_lock lock(pending_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    for (;;) {
      std::erase_if(retiring_, [](const std::shared_ptr<PendingCallback>& p) {
        if (p->activity_in_flight > 0) return false;
        if (p->cell->state() == CallbackCompletionCell::cancelled) p->cell->set(CallbackCompletionCell::cancel_settled);
        return true;
      });
      auto it = std::find_if(outcomes_.begin(), outcomes_.end(), [](const QueuedOutcome& q) {
        return !q.taken && q.pending->activity_in_flight == 0 &&
               (q.pending->kind == CallbackKind::fetch_data || q.pending->reports_in_flight == 0);
      });
      if (it == outcomes_.end()) break;
      it->taken = true;
      const auto pending = it->pending;
      const std::uint64_t sequence = it->sequence;
      const std::uint8_t outcome_kind = it->outcome.kind;
      lock.unlock();
      const bool sent = complete_with_reply(pending, outcome_kind);
      lock.lock();
      pending->closed = true;
      if (pending->kind == CallbackKind::fetch_data) {
        pending->cell->set(sent ? CallbackCompletionCell::sent : CallbackCompletionCell::send_failed);
        if (!sent) continue;  // a fetch whose reply failed keeps its outcome
      }
      std::erase_if(outcomes_, [&](const QueuedOutcome& q) { return q.sequence == sequence && q.taken; });
    }
  }
  bump_settled();
  const std::lock_guard lock(pending_mutex_);
  if (!pending_.empty() || !fetch_index_.empty() || !outcomes_.empty() || !retiring_.empty() || in_flight_.load() != 0)
    return false;
  const std::lock_guard registry(lanes_->registry_lock);
  return lanes_->registry.entry_count() == 0;
}

// ---- the application's operations ----

CodeDetail CallbackIngress::accept_delete(std::uint64_t sequence, const std::function<bool()>& precondition) {
  return accept_pending(sequence, CallbackKind::delete_item, precondition);
}

CodeDetail CallbackIngress::accept_pending(std::uint64_t sequence, CallbackKind kind,
                                           const std::function<bool()>& precondition) {
  const bool is_delete = kind == CallbackKind::delete_item;
  std::shared_ptr<PendingCallback> pending;
  {
    std::unique_lock state(lanes_->state_lock, std::try_to_lock);
    if (!state.owns_lock()) return {done, 0};
    std::unique_lock lock(pending_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return {done, 0};
    std::unique_lock registry(lanes_->registry_lock, std::try_to_lock);
    if (!registry.owns_lock()) return {done, 0};
    if (!accepting_.load()) return {refused, 0};
    pending = find_pending(sequence);
    if (!pending) return {refused, 0};
    if (pending->kind != kind || pending->generation != generation_) return {busy, 0};
    if (pending->closed || pending->activity_in_flight > 0 || pending->decided) return {busy, 0};
    if (!lanes_->registry.holds(sequence)) return {done, 2};
    lanes_->registry.take(sequence);
    forget_pending(*pending);
    pending->closed = true;
    pending->decided = true;
    outcomes_.push_back(QueuedOutcome{{is_delete ? outcome::acknowledge_delete : outcome::acknowledge_rename, 0}, pending,
                                      sequence, true});
  }
  lanes_->bump_change();
  bool sent = precondition();
  if (sent) {
    sent = !port_->execute_operation(pending->connection_key, pending->transfer_key, pending->request_key,
                                     CallbackReply::of(is_delete ? ReplyTag::delete_acknowledged : ReplyTag::rename_acknowledged));
  }
  {
    const std::lock_guard lock(pending_mutex_);
    std::erase_if(outcomes_, [&](const QueuedOutcome& q) { return q.sequence == sequence && q.taken; });
  }
  bump_settled();
  if (!sent) {
    count(2, refused, kind);
    return {done, 3};
  }
  return {done, 1};
}

std::uint8_t CallbackIngress::prepare_rename_target(std::uint64_t) { return refused; }

std::uint8_t CallbackIngress::prepare_recycle_destination(std::uint64_t sequence, const SourceChain& source) {
  std::u16string target;
  {
    const std::lock_guard lock(pending_mutex_);
    const auto pending = find_pending(sequence);
    if (!accepting_.load() || !pending || pending->kind != CallbackKind::rename || pending->generation != generation_ ||
        pending->closed || pending->decided || !pending->target_path)
      return refused;
    target = *pending->target_path;
  }
  // The proof opens and reads folders: never under the pending lock.
  auto prepared = windows::prepare_recycle_destination(source, target);
  if (!prepared) return refused;
  auto destination = std::make_shared<RecycleDestination>(std::move(*prepared));
  destination->registration = RecycleRegistration{sequence, recycle_destinations_.get()};
  attach_recycle_connection(*destination, recycle_destinations_);
  return recycle_destinations_->put(sequence, std::move(destination)) ? done : refused;
}

std::uint8_t CallbackIngress::accept_prepared_rename(std::uint64_t sequence) {
  // Only a move into the recycle bin proven for this very request is
  // acknowledged; every other rename waits for its deadline and is denied.
  const auto destination = recycle_destinations_->find(sequence);
  if (!destination || !revalidate_recycle_destination(*destination)) return refused;
  const CodeDetail answer = accept_pending(sequence, CallbackKind::rename, [] { return true; });
  if (answer.code != done) return answer.code;
  return answer.detail == 1 ? done : refused;
}


CodeDetail CallbackIngress::accept_delete_mapped(std::uint64_t sequence) {
  const CodeDetail answer = accept_delete(sequence, [] { return true; });
  if (answer.code != done) return {answer.code, 0};
  switch (answer.detail) {
    case 0:
      return {busy, 0};
    case 1:
      return {done, 0};
    case 2:
      return {done, 1};
    default:
      return {done, 2};
  }
}

std::expected<FetchHandle, std::uint8_t> CallbackIngress::find_fetch(std::uint64_t sequence) const {
  auto pending = find_pending(sequence);
  if (!pending) {
    for (const auto& q : outcomes_)
      if (q.sequence == sequence) pending = q.pending;
  }
  if (!pending || pending->kind != CallbackKind::fetch_data || pending->generation != generation_)
    return std::unexpected(refused);
  return FetchHandle{pending->cell, sequence, pending->generation};
}

std::expected<FetchHandle, std::uint8_t> CallbackIngress::fetch_handle(std::uint64_t sequence) {
  const std::lock_guard lock(pending_mutex_);
  return find_fetch(sequence);
}

std::expected<RequestHandle, std::uint8_t> CallbackIngress::request_handle(std::uint64_t sequence) {
  const std::lock_guard lock(pending_mutex_);
  auto pending = find_pending(sequence);
  if (!pending) {
    for (const auto& q : outcomes_)
      if (q.sequence == sequence) pending = q.pending;
  }
  if (!pending || pending->generation != generation_) return std::unexpected(refused);
  return RequestHandle{pending->cell, sequence, pending->generation, shared_from_this()};
}

std::expected<CallbackRequest, std::uint8_t> CallbackIngress::take_request(std::uint64_t sequence) {
  std::optional<CallbackRequest> request;
  {
    std::unique_lock state(lanes_->state_lock, std::try_to_lock);
    if (!state.owns_lock()) return std::unexpected(busy);
    const std::lock_guard registry(lanes_->registry_lock);
    request = lanes_->registry.take_queued(sequence);
  }
  if (!request) return std::unexpected(refused);
  lanes_->bump_change();
  return std::move(*request);
}

std::expected<FetchHandle, std::uint8_t> CallbackIngress::abandon_fetch(std::uint64_t sequence) {
  std::expected<FetchHandle, std::uint8_t> found;
  bool queued = false;
  {
    const std::lock_guard lock(pending_mutex_);
    found = find_fetch(sequence);
    if (!found) return found;
    const std::lock_guard registry(lanes_->registry_lock);
    if (lanes_->registry.take(sequence)) {
      queue_outcome({outcome::refusal, refused}, sequence);
      queued = true;
    }
  }
  if (queued) process_queued();
  return found;
}

std::expected<RestartedFetch, std::uint8_t> CallbackIngress::restart_fetch(std::uint64_t sequence) {
  constexpr std::uint8_t not_restarted = 4;
  if (sequence == 0 || !accepting_.load()) return std::unexpected(not_restarted);
  std::shared_ptr<PendingCallback> pending;
  bool still_open = false;
  {
    std::unique_lock lock(pending_mutex_);
    pending = find_pending(sequence);
    if (!pending || pending->kind != CallbackKind::fetch_data || pending->closed || pending->generation != generation_)
      return std::unexpected(not_restarted);
    std::uint8_t idle = 0;
    if (!pending->restarting.compare_exchange_strong(idle, 1)) return std::unexpected(not_restarted);
    // Counted like a transfer, so the final reply waits for the restart.
    ++pending->activity_in_flight;
    pending_changed_.wait(lock, [&] { return pending->transfers_in_flight == 0; });
    still_open = !pending->closed && pending->generation == generation_;
  }
  const bool failed =
      !still_open || execute_restart_hydration(pending->connection_key, pending->transfer_key, pending->request_key);
  pending->restarting.store(0);
  release_activity(pending, false);
  bump_settled();
  process_queued();
  if (failed) return std::unexpected(not_restarted);
  return RestartedFetch{generation_, pending->generation, sequence};
}

CancelAnswer CallbackIngress::cancel_fetch(std::uint64_t sequence) {
  std::shared_ptr<PendingCallback> pending;
  {
    const std::lock_guard lock(pending_mutex_);
    pending = find_pending(sequence);
    if (!pending || pending->kind != CallbackKind::fetch_data || pending->generation != generation_ ||
        pending->closed || pending->decided || pending->reports_in_flight > 0)
      return CancelAnswer{};
    {
      const std::lock_guard registry(lanes_->registry_lock);
      if (!lanes_->registry.release_cancelled_fetch(sequence)) return CancelAnswer{};
    }
    pending->closed = true;
    pending->cell->set(CallbackCompletionCell::cancelled);
    forget_pending(*pending);
    if (pending->activity_in_flight > 0)
      retiring_.push_back(pending);
    else
      pending->cell->set(CallbackCompletionCell::cancel_settled);
  }
  lanes_->bump_change();
  process_queued();
  bump_settled();
  CancelAnswer answer{cancel_status::verified, done, std::nullopt, generation_, pending->generation};
  // Checked against the size the callback carried: the file the platform
  // wanted filled, not whatever stands at that id now.
  const std::int64_t size = pending->volume ? pending->volume->file_size : 0;
  if (auto key = verify_request_identity(*pending, size)) {
    answer.key = *key;
  } else {
    answer.status = cancel_status::not_verified;
    answer.code = key.error();
  }
  return answer;
}

std::uint8_t CallbackIngress::retire_request(std::uint64_t sequence, CallbackKind kind) {
  if (kind != CallbackKind::cancel_fetch_data && kind != CallbackKind::open_completion &&
      kind != CallbackKind::close_completion)
    return refused;
  const std::lock_guard lock(pending_mutex_);
  const auto pending = find_pending(sequence);
  if (!pending || pending->kind != kind || pending->generation != generation_ || pending->closed || pending->decided)
    return refused;
  const std::lock_guard registry(lanes_->registry_lock);
  if (!lanes_->registry.release_retired(sequence, kind)) return refused;
  retire(pending);
  return done;
}

std::uint8_t CallbackIngress::acknowledge_completion(std::uint64_t sequence) {
  const std::lock_guard lock(pending_mutex_);
  const auto pending = find_pending(sequence);
  if (!pending || !is_completion(pending->kind) || pending->generation != generation_ || pending->closed) return refused;
  const std::lock_guard registry(lanes_->registry_lock);
  if (!lanes_->registry.release_completion(sequence)) return refused;
  retire(pending);
  return done;
}

Outcome CallbackIngress::submit_outcome(Outcome outcome_value, std::uint64_t sequence) {
  if (!accepting_.load()) return {not_accepting, refused};
  if (outcome_value.kind == done) return {done, outcome_value.detail};
  {
    const std::lock_guard lock(pending_mutex_);
    if (!accepting_.load()) return {not_accepting, refused};
    const auto pending = find_pending(sequence);
    if (!pending) return {done, outcome_value.detail};
    const std::lock_guard registry(lanes_->registry_lock);
    if (!lanes_->registry.take(sequence)) return {done, outcome_value.detail};
    queue_outcome(outcome_value, sequence);
  }
  bump_settled();
  process_queued();
  return outcome_value;
}

std::expected<std::vector<DecidedEntry>, std::uint8_t> CallbackIngress::expire_overdue() {
  if (!accepting_.load()) return std::unexpected(refused);
  std::vector<DecidedEntry> expired;
  {
    const std::lock_guard lock(pending_mutex_);
    const std::uint64_t now = clock_.now_ms();
    {
      const std::lock_guard registry(lanes_->registry_lock);
      expired = lanes_->registry.expire(now);
    }
    for (const auto& e : expired) queue_outcome(e.outcome, e.sequence);
  }
  bump_settled();
  process_queued();
  return expired;
}

std::optional<std::chrono::nanoseconds> CallbackIngress::next_deadline() {
  std::optional<std::uint64_t> deadline;
  {
    const std::lock_guard registry(lanes_->registry_lock);
    deadline = lanes_->registry.next_deadline();
  }
  if (!deadline) return std::nullopt;
  const std::uint64_t now = clock_.now_ms();
  if (*deadline <= now) return std::chrono::nanoseconds(0);
  return std::chrono::milliseconds(*deadline - now);
}

std::vector<DecidedEntry> CallbackIngress::drain() {
  drain_requested_.store(true);
  lanes_->failed.store(true);
  std::vector<DecidedEntry> drained;
  {
    std::unique_lock state(lanes_->state_lock, std::try_to_lock);
    if (!state.owns_lock()) return drained;
    std::unique_lock lock(pending_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return drained;
    drain_requested_.store(false);
    {
      const std::lock_guard registry(lanes_->registry_lock);
      drained = lanes_->registry.take_all(refused);
    }
    for (const auto& e : drained) queue_outcome(e.outcome, e.sequence);
  }
  bump_settled();
  return drained;
}

std::vector<DecidedEntry> CallbackIngress::close() {
  accepting_.store(false);
  recycle_destinations_->close();
  closing_.store(true);
  auto drained = drain();
  lanes_->priority_channel.close();
  lanes_->lower_channel.close();
  lanes_->bump_change();
  process_queued();
  return drained;
}

void CallbackIngress::fail_connection(CallbackKind kind) {
  accepting_.store(false);
  lanes_->failed.store(true);
  if (!failed_once_.exchange(true)) {
    drain();
    count(2, connection_failed, kind);
  }
  bump_settled();
  process_queued();
}

bool CallbackIngress::drain_for_release() {
  // The limit runs on the connection's clock from the start of the release,
  // so the release never hangs on work that never ends. That clock cannot
  // wake a wait, so the wait is cut into short slices that look at it again.
  constexpr auto slice = std::chrono::milliseconds(5);
  const std::uint64_t deadline = clock_.now_ms() + static_cast<std::uint64_t>(drain_limit.count());
  accepting_.store(false);
  closing_.store(true);
  drain();
  lanes_->priority_channel.close();
  lanes_->lower_channel.close();
  for (;;) {
    drain();
    if (process_queued()) return true;
    std::unique_lock lock(settled_mutex_);
    const std::uint64_t seen = settled_;
    while (settled_ == seen) {
      if (clock_.now_ms() >= deadline) return false;
      settled_changed_.wait_for(lock, slice);
    }
    if (clock_.now_ms() >= deadline) return false;
  }
}

ProgressAnswer CallbackIngress::report_fetch_progress(std::uint64_t sequence, std::int64_t total,
                                                      std::int64_t completed, std::int64_t mark) {
  if (total < completed || !accepting_.load()) return {progress_status::refused, refused};
  if (total < 0 || completed < 0) return {progress_status::refused, empty_range};
  std::shared_ptr<PendingCallback> pending;
  {
    const std::lock_guard lock(pending_mutex_);
    pending = find_pending(sequence);
    if (!pending || pending->generation != generation_ || pending->closed) return {progress_status::refused, refused};
    ++pending->activity_in_flight;
    ++pending->reports_in_flight;
  }
  const std::uint64_t now = clock_.now_ms();
  ProgressMark marked = ProgressMark::unknown;
  {
    const std::lock_guard registry(lanes_->registry_lock);
    marked = lanes_->registry.record_progress(sequence, mark, now);
  }
  ProgressAnswer answer{progress_status::sent_or_recorded, 0};
  if (marked == ProgressMark::unknown || marked == ProgressMark::not_fetch) {
    answer = {progress_status::refused, refused};
  } else if (marked == ProgressMark::unchanged) {
    answer = {progress_status::sent_or_recorded, done};
  } else if (marked == ProgressMark::report_due) {
    if (port_->report_progress(pending->connection_key, pending->transfer_key, total, completed)) {
      count(3, refused, pending->kind);
      answer = {progress_status::failed, refused};
    } else {
      const std::lock_guard registry(lanes_->registry_lock);
      lanes_->registry.note_progress_reported(sequence, now);
    }
  }
  {
    const std::lock_guard lock(pending_mutex_);
    --pending->reports_in_flight;
  }
  release_activity(pending, false);
  process_queued();
  return answer;
}

std::optional<std::pair<std::uint64_t, std::int64_t>> CallbackIngress::fetch_by_keys(std::int64_t connection_key,
                                                                                     std::int64_t transfer_key,
                                                                                     std::int64_t request_key) const {
  const std::lock_guard lock(pending_mutex_);
  const auto it = fetch_index_.find({transfer_key, request_key});
  if (it == fetch_index_.end()) return std::nullopt;
  const auto pending = find_pending(it->second);
  // Without the size recorded at callback time a transfer cannot be bounded.
  if (!pending || pending->connection_key != connection_key || !pending->volume) return std::nullopt;
  return std::pair{pending->sequence, pending->volume->file_size};
}

std::uint8_t CallbackIngress::transfer_data(std::uint64_t sequence, std::int64_t offset, std::int64_t file_size,
                                            std::vector<std::uint8_t> data) {
  return transfer_data_detailed(sequence, offset, file_size, std::move(data)) == done ? done : refused;
}

std::uint8_t CallbackIngress::transfer_data_detailed(std::uint64_t sequence, std::int64_t offset,
                                                     std::int64_t file_size, std::vector<std::uint8_t> data) {
  if (generation_ == 0 || !accepting_.load()) return stale;
  const auto length = static_cast<std::int64_t>(data.size());
  if (length < 1 || length > max_transfer_length) return bad_length;
  if (offset > std::numeric_limits<std::int64_t>::max() - length) return overflow;
  const std::int64_t end = offset + length;
  // The platform takes whole pages, except for the chunk that ends the file.
  if (offset < 0 || offset % chunk_alignment != 0 || end > file_size) return misaligned_chunk;
  if (end != file_size && (length % chunk_alignment != 0 || end < 0)) return misaligned_chunk;

  std::shared_ptr<PendingCallback> pending;
  {
    const std::lock_guard lock(pending_mutex_);
    pending = find_pending(sequence);
    if (!pending) return unknown_sequence;
    if (pending->closed || pending->generation != generation_ || pending->restarting.load() != 0)
      return request_closed;
    ++pending->activity_in_flight;
    ++pending->transfers_in_flight;
  }
  const bool failed = execute_transfer_data(pending->connection_key, pending->transfer_key, pending->request_key,
                                            offset, data.data(), length);
  if (!failed) {
    const std::lock_guard lock(pending_mutex_);
    if (offset <= pending->transferred_through) pending->transferred_through = std::max(pending->transferred_through, end);
  }
  release_activity(pending, true);
  if (failed) return platform_failed;
  const std::uint64_t now = clock_.now_ms();
  {
    const std::lock_guard registry(lanes_->registry_lock);
    lanes_->registry.note_fetch_activity(now);
  }
  return done;
}

}  // namespace velmora::windows

namespace velmora::windows {

std::expected<core::PlatformKey, std::uint8_t> verify_request_identity(const PendingCallback& pending,
                                                                      std::int64_t file_size) {
  if (!pending.volume) return std::unexpected(ingress_code::missing);
  const auto opened = open_by_volume_and_file_id(pending.volume->volume_name, pending.volume->file_id);
  if (!opened || opened->code != InspectionOutcomeCode::Inspected) return std::unexpected(ingress_code::refused);
  const ItemInspection& item = *opened->inspection;
  if (item.directory || item.identity != pending.file_identity || item.size != file_size)
    return std::unexpected(ingress_code::refused);
  return item.key;
}

std::expected<core::PlatformKey, std::uint8_t> CallbackIngress::transfer_data_verified(std::uint64_t sequence,
                                                                                      std::int64_t offset,
                                                                                      std::int64_t file_size,
                                                                                      std::vector<std::uint8_t> data) {
  std::shared_ptr<PendingCallback> pending;
  {
    const std::lock_guard lock(pending_mutex_);
    pending = find_pending(sequence);
  }
  const std::uint8_t code = transfer_data_detailed(sequence, offset, file_size, std::move(data));
  if (code != ingress_code::done) return std::unexpected(code);
  return verify_request_identity(*pending, file_size);
}

}  // namespace velmora::windows
