#include "callback_registry/callback_registry.h"

#include <algorithm>

#include "broken_invariant.h"

namespace velmora::windows {

namespace {

Outcome expiry_denial(CallbackKind kind) {
  switch (kind) {
    case CallbackKind::dehydrate:
      return {outcome::deny_dehydrate, 0};
    case CallbackKind::delete_item:
      return {outcome::deny_delete, 0};
    case CallbackKind::rename:
      return {outcome::deny_rename, 0};
    default:
      broken_invariant("only pre-operation kinds request an acknowledgement denial");
  }
}

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// A synthetic notification leaves the lanes' count once it is handed out or
// thrown away; the count tells the provider host how many are still held.
void count_out_synthetic(const CallbackRequest& request) {
  if (request.lanes) request.lanes->outstanding.fetch_sub(1);
}

void count_out_synthetics(const std::deque<CallbackRequest>& queue) {
  for (const auto& request : queue) count_out_synthetic(request);
}

}  // namespace

SubmitResult CallbackRegistry::submit(const CallbackRequest& request, std::uint64_t now_ms) {
  const Lane lane = lane_of(request.kind);
  auto& queue = lane == Lane::priority ? priority_ : lower_;
  const std::size_t capacity = lane == Lane::priority ? priority_capacity : lower_capacity;
  if (queue.size() >= capacity) {
    switch (request.kind) {
      case CallbackKind::open_completion:
      case CallbackKind::close_completion:
      case CallbackKind::dehydrate_completion:
        return SubmitResult::dropped;
      case CallbackKind::delete_completion:
      case CallbackKind::rename_completion:
        return SubmitResult::dropped_missed_event;
      default:
        return SubmitResult::refused;
    }
  }
  if (entries_.size() >= max_entries && !entries_.contains(request.sequence)) return SubmitResult::refused;
  Entry entry;
  entry.admitted_ms = now_ms;
  entry.activity_ms = now_ms;
  entry.kind = request.kind;
  // A replaced entry's old claim token goes with it.
  entries_.insert_or_assign(request.sequence, std::move(entry));
  queue.push_back(request);
  return SubmitResult::queued;
}

std::optional<CallbackRequest> CallbackRegistry::take_next(bool priority_only) {
  auto pop = [](std::deque<CallbackRequest>& queue) {
    CallbackRequest request = std::move(queue.front());
    queue.pop_front();
    count_out_synthetic(request);
    return request;
  };
  if (!priority_.empty()) return pop(priority_);
  if (!priority_only && !lower_.empty()) return pop(lower_);
  return std::nullopt;
}

std::optional<CallbackRequest> CallbackRegistry::take_queued(std::uint64_t sequence) {
  if (!entries_.contains(sequence)) return std::nullopt;
  for (auto* queue : {&priority_, &lower_}) {
    const auto it = std::find_if(queue->begin(), queue->end(),
                                 [&](const CallbackRequest& r) { return r.sequence == sequence && !r.lanes; });
    if (it == queue->end()) continue;
    CallbackRequest request = std::move(*it);
    queue->erase(it);
    return request;
  }
  return std::nullopt;
}

void CallbackRegistry::forget_queued(std::uint64_t sequence) {
  const auto is_it = [&](const CallbackRequest& r) { return r.sequence == sequence && !r.lanes; };
  std::erase_if(priority_, is_it);
  std::erase_if(lower_, is_it);
}

void CallbackRegistry::remember_finished(std::uint64_t sequence) {
  if (finished_.size() >= finished_capacity) finished_.erase(finished_.begin());
  finished_.insert(sequence);
}

bool CallbackRegistry::take(std::uint64_t sequence) {
  const auto it = entries_.find(sequence);
  if (it == entries_.end()) return false;
  if (it->second.claim->exchange(true)) return false;
  entries_.erase(it);
  forget_queued(sequence);
  remember_finished(sequence);
  return true;
}

bool CallbackRegistry::release_cancelled_fetch(std::uint64_t sequence) {
  return kind_of(sequence) == CallbackKind::fetch_data && take(sequence);
}

bool CallbackRegistry::release_retired(std::uint64_t sequence, CallbackKind kind) {
  if (kind != CallbackKind::cancel_fetch_data && kind != CallbackKind::open_completion &&
      kind != CallbackKind::close_completion)
    return false;
  return kind_of(sequence) == kind && take(sequence);
}

bool CallbackRegistry::release_completion(std::uint64_t sequence) {
  const auto kind = kind_of(sequence);
  return (kind == CallbackKind::delete_completion || kind == CallbackKind::rename_completion) && take(sequence);
}

bool CallbackRegistry::holds(std::uint64_t sequence) const { return entries_.contains(sequence); }

std::optional<CallbackKind> CallbackRegistry::kind_of(std::uint64_t sequence) const {
  const auto it = entries_.find(sequence);
  if (it == entries_.end()) return std::nullopt;
  return it->second.kind;
}

std::uint64_t CallbackRegistry::deadline_of(const Entry& entry) {
  if (entry.kind == CallbackKind::fetch_data) return entry.activity_ms + fetch_idle_ms;
  if (is_preoperation(entry.kind)) return entry.admitted_ms + preoperation_wait_ms;
  return entry.admitted_ms + request_wait_ms;
}

std::optional<std::uint64_t> CallbackRegistry::next_deadline() const {
  std::optional<std::uint64_t> earliest;
  for (const auto& [sequence, entry] : entries_) {
    const std::uint64_t deadline = deadline_of(entry);
    if (!earliest || deadline < *earliest) earliest = deadline;
  }
  return earliest;
}

std::vector<DecidedEntry> CallbackRegistry::expire(std::uint64_t now_ms) {
  std::vector<DecidedEntry> expired;
  std::vector<std::uint64_t> due;
  for (const auto& [sequence, entry] : entries_) {
    if (entry.kind == CallbackKind::fetch_data) {
      if (elapsed(now_ms, entry.activity_ms) >= fetch_idle_ms)
        expired.push_back({{outcome::refusal, outcome::fetch_idle}, sequence, entry.kind});
    } else if (is_preoperation(entry.kind)) {
      if (elapsed(now_ms, entry.admitted_ms) >= preoperation_wait_ms)
        expired.push_back({expiry_denial(entry.kind), sequence, entry.kind});
    } else if (elapsed(now_ms, entry.admitted_ms) >= request_wait_ms) {
      expired.push_back({{outcome::refusal, outcome::request_too_old}, sequence, entry.kind});
    }
  }
  std::erase_if(expired, [&](const DecidedEntry& e) { return !take(e.sequence); });
  return expired;
}

std::vector<DecidedEntry> CallbackRegistry::take_all(std::uint8_t detail) {
  std::vector<DecidedEntry> taken;
  std::vector<std::pair<std::uint64_t, CallbackKind>> all;
  for (const auto& [sequence, entry] : entries_) all.emplace_back(sequence, entry.kind);
  for (const auto& [sequence, kind] : all) {
    if (!take(sequence)) continue;
    std::uint8_t kind_byte = outcome::refusal;
    if (kind == CallbackKind::dehydrate) kind_byte = outcome::deny_dehydrate;
    if (kind == CallbackKind::delete_item) kind_byte = outcome::deny_delete;
    if (kind == CallbackKind::rename) kind_byte = outcome::deny_rename;
    taken.push_back({{kind_byte, detail}, sequence, kind});
  }
  // Synthetic notifications have no entry; nobody will take them any more.
  count_out_synthetics(priority_);
  count_out_synthetics(lower_);
  priority_.clear();
  lower_.clear();
  return taken;
}

bool CallbackRegistry::post_synthetic(CallbackRequest notification) {
  if (priority_.size() >= priority_capacity) {
    count_out_synthetic(notification);
    return false;
  }
  priority_.push_back(std::move(notification));
  return true;
}

void CallbackRegistry::note_fetch_activity(std::uint64_t now_ms) {
  for (auto& [sequence, entry] : entries_) {
    if (entry.kind == CallbackKind::fetch_data) entry.activity_ms = std::max(entry.activity_ms, now_ms);
  }
}

ProgressMark CallbackRegistry::record_progress(std::uint64_t sequence, std::int64_t mark, std::uint64_t now_ms) {
  const auto it = entries_.find(sequence);
  if (it == entries_.end()) return ProgressMark::unknown;
  Entry& entry = it->second;
  if (entry.kind != CallbackKind::fetch_data) return ProgressMark::not_fetch;
  if (mark <= entry.progress_mark) return ProgressMark::unchanged;
  entry.progress_mark = mark;
  entry.activity_ms = std::max(entry.activity_ms, now_ms);
  const std::uint64_t since = entry.reported ? entry.last_report_ms : entry.admitted_ms;
  return elapsed(now_ms, since) >= progress_window_ms ? ProgressMark::report_due : ProgressMark::recorded;
}

void CallbackRegistry::note_progress_reported(std::uint64_t sequence, std::uint64_t now_ms) {
  const auto it = entries_.find(sequence);
  if (it == entries_.end()) return;
  it->second.reported = true;
  it->second.last_report_ms = now_ms;
}

}  // namespace velmora::windows
