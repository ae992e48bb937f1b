#include "callback/callback_kind.h"

#include <array>
#include <limits>

#include "broken_invariant.h"

namespace velmora::windows {

namespace {

constexpr std::uint32_t kind_bit(CallbackKind kind) { return 1u << code(kind); }

constexpr std::uint32_t notification_mask = 0x2AC;  // kinds 2, 3, 5, 7, 9
constexpr std::uint32_t priority_mask = 0x152;      // kinds 1, 4, 6, 8

constexpr std::array<std::uint32_t, callback_kind_count> minimum_sizes = {60, 24, 8, 8, 12, 12, 8, 8, 20, 20};
constexpr std::array<std::uint32_t, callback_kind_count> platform_types = {0, 2, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::array<std::string_view, callback_kind_count> words = {
    "fetch_data", "cancel_fetch_data", "open_completion",  "close_completion", "dehydrate",
    "dehydrate_completion", "delete", "delete_completion", "rename", "rename_completion"};

std::atomic<std::uint64_t> sequence_counter{1};

}  // namespace

std::optional<CallbackKind> callback_kind_from_code(std::uint8_t value) noexcept {
  if (value >= callback_kind_count) return std::nullopt;
  return static_cast<CallbackKind>(value);
}

std::string_view word(CallbackKind kind) noexcept { return words[code(kind)]; }
std::uint32_t platform_callback_type(CallbackKind kind) noexcept { return platform_types[code(kind)]; }
bool reply_owed(CallbackKind kind) noexcept {
  return kind == CallbackKind::fetch_data || is_preoperation(kind);
}
bool is_notification(CallbackKind kind) noexcept { return (kind_bit(kind) & notification_mask) != 0; }
bool is_preoperation(CallbackKind kind) noexcept {
  return kind == CallbackKind::dehydrate || kind == CallbackKind::delete_item || kind == CallbackKind::rename;
}
Lane lane_of(CallbackKind kind) noexcept {
  return (kind_bit(kind) & priority_mask) != 0 ? Lane::priority : Lane::lower;
}
std::uint32_t minimum_param_size(CallbackKind kind) noexcept { return minimum_sizes[code(kind)]; }

CallbackReply default_reply(CallbackKind kind, std::optional<RequiredRange> required,
                            std::span<const std::uint8_t> identity) {
  switch (kind) {
    case CallbackKind::fetch_data:
      ensure(required.has_value(), "validated fetch required range");
      ensure(required->offset >= 0, "validated fetch offset is not negative");
      ensure(required->length >= 0, "validated fetch length is not negative");
      return CallbackReply::failed_transfer(required->offset, required->length);
    case CallbackKind::dehydrate:
      return CallbackReply::dehydrate(ReplyTag::dehydrate_refused, identity);
    case CallbackKind::delete_item:
      return CallbackReply::of(ReplyTag::delete_refused);
    case CallbackKind::rename:
      return CallbackReply::of(ReplyTag::rename_refused);
    default:
      return CallbackReply::of(ReplyTag::nothing);
  }
}

CallbackReply fallback_reply(CallbackKind kind, bool parameters_readable, std::int64_t required_offset,
                             std::int64_t required_length, std::span<const std::uint8_t> identity) {
  switch (kind) {
    case CallbackKind::fetch_data:
      if (parameters_readable && required_offset >= 0 && required_length > 0)
        return CallbackReply::failed_transfer(required_offset, required_length);
      return CallbackReply::of(ReplyTag::nothing);
    case CallbackKind::dehydrate:
      if (!identity.empty() && identity.size() <= max_file_identity_length)
        return CallbackReply::dehydrate(ReplyTag::dehydrate_refused, identity);
      return CallbackReply::of(ReplyTag::nothing);
    default:
      return default_reply(kind, std::nullopt, {});
  }
}

std::uint64_t next_request_sequence() noexcept {
  for (;;) {
    const std::uint64_t value = sequence_counter.fetch_add(1, std::memory_order_relaxed);
    if (value != 0) return value;
  }
}

std::uint8_t CallbackCompletionCell::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

void CallbackCompletionCell::set(std::uint8_t state) {
  {
    const std::lock_guard lock(mutex_);
    state_ = state;
  }
  changed_.notify_all();
}

std::uint8_t CallbackCompletionCell::wait_until_closed(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return state_ != open; });
  return state_;
}

bool required_range_transferred(const PendingCallback& pending) noexcept {
  return pending.kind == CallbackKind::fetch_data && pending.required_range &&
         pending.transferred_through >= pending.required_range->end;
}

ConnectionClock::ConnectionClock(std::shared_ptr<MonotonicClock> source)
    : source_(std::move(source)), base_(source_->now()) {}

std::uint64_t ConnectionClock::now_ms() {
  const auto elapsed = source_->now() - base_;
  std::uint64_t ms = 0;
  if (elapsed.count() > 0) {
    const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    ms = static_cast<std::uint64_t>(count);
  }
  std::uint64_t seen = latest_.load(std::memory_order_relaxed);
  while (seen < ms && !latest_.compare_exchange_weak(seen, ms, std::memory_order_relaxed)) {
  }
  return seen < ms ? ms : seen;
}

}  // namespace velmora::windows
