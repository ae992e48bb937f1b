#pragma once

// The vocabulary in which a platform callback travels through the layer:
// its kind, the reply the platform is owed, the request admitted into the
// connection's ingress and handed to the application, and the shared state
// kept for it until it is finished.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "monotonic_clock.h"
#include "preoperation/preoperation_data.h"

namespace velmora::windows {

// Codes are the order of the callback registration table.
enum class CallbackKind : std::uint8_t {
  fetch_data = 0,
  cancel_fetch_data = 1,
  open_completion = 2,
  close_completion = 3,
  dehydrate = 4,
  dehydrate_completion = 5,
  delete_item = 6,
  delete_completion = 7,
  rename = 8,
  rename_completion = 9,
};
inline constexpr std::uint8_t callback_kind_count = 10;

constexpr std::uint8_t code(CallbackKind kind) noexcept { return static_cast<std::uint8_t>(kind); }
std::optional<CallbackKind> callback_kind_from_code(std::uint8_t code) noexcept;
std::string_view word(CallbackKind kind) noexcept;

// The `CF_CALLBACK_TYPE` the kind is registered under.
std::uint32_t platform_callback_type(CallbackKind kind) noexcept;
// Fetch data, dehydrate, delete and rename owe the platform an answer.
bool reply_owed(CallbackKind kind) noexcept;
// The five completion notifications: no reply, dropped when they cannot be queued.
bool is_notification(CallbackKind kind) noexcept;
bool is_preoperation(CallbackKind kind) noexcept;

enum class Lane : std::uint8_t { priority = 0, lower = 1 };
Lane lane_of(CallbackKind kind) noexcept;

// The smallest `ParamSize` of the parameters that can carry the kind's fields.
std::uint32_t minimum_param_size(CallbackKind kind) noexcept;

inline constexpr std::size_t max_file_identity_length = 4096;

enum class ReplyTag : std::uint8_t {
  nothing = 0,
  transfer_failed = 1,
  dehydrate_refused = 2,
  dehydrate_acknowledged = 3,
  delete_refused = 4,
  delete_acknowledged = 5,
  rename_refused = 6,
  rename_acknowledged = 7,
};

// The one answer owed to the platform for a callback.
struct CallbackReply {
  ReplyTag tag = ReplyTag::nothing;
  std::int64_t offset = 0;  // transfer_failed: the required range
  std::int64_t length = 0;
  std::vector<std::uint8_t> identity;  // dehydrate replies: the file identity

  static CallbackReply of(ReplyTag tag) {
    CallbackReply reply;
    reply.tag = tag;
    return reply;
  }
  static CallbackReply failed_transfer(std::int64_t offset, std::int64_t length) {
    CallbackReply reply = of(ReplyTag::transfer_failed);
    reply.offset = offset;
    reply.length = length;
    return reply;
  }
  static CallbackReply dehydrate(ReplyTag tag, std::span<const std::uint8_t> identity) {
    CallbackReply reply = of(tag);
    reply.identity.assign(identity.begin(), identity.end());
    return reply;
  }
  friend bool operator==(const CallbackReply&, const CallbackReply&) = default;
};

struct RequiredRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// A callback's refusal, from what validation proved: a fetch's required
// range (missing or negative is a broken invariant), a dehydrate's identity.
CallbackReply default_reply(CallbackKind kind, std::optional<RequiredRange> required,
                            std::span<const std::uint8_t> identity);

// The refusal built from what can still be read of a callback that failed
// validation: a fetch only with a usable range, a dehydrate only with a
// usable identity, otherwise nothing.
CallbackReply fallback_reply(CallbackKind kind, bool parameters_readable, std::int64_t required_offset,
                             std::int64_t required_length, std::span<const std::uint8_t> identity);

struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t end = 0;  // above offset
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// A fetch's optional range: none, a range, or from an offset to the end of the file.
struct OptionalRange {
  enum class Form : std::uint8_t { none, range, to_end };
  Form form = Form::none;
  std::int64_t offset = 0;
  std::int64_t end = 0;
  friend bool operator==(const OptionalRange&, const OptionalRange&) = default;
};

struct PendingCallback;

// The count of synthetic notifications built and not yet handed out or thrown away.
struct SyntheticCount {
  std::atomic<std::uint64_t> outstanding{0};
};

// The record admitted for one callback and handed to the application.
struct CallbackRequest {
  std::shared_ptr<PendingCallback> attached;  // a cancel: the fetch it cancels
  std::optional<ByteRange> required_range;
  std::optional<std::int64_t> file_id;
  OptionalRange optional_range;
  PreoperationCallbackData target;
  std::uint32_t callback_flags = 0;
  std::vector<std::uint8_t> file_identity;
  // The item's path below the volume root as the platform normalised it
  // (UTF-8), so the system's own expected deletes can be told by it.
  std::string path;
  std::uint8_t origin = 1;  // built from a platform callback
  std::uint64_t sequence = 0;
  std::shared_ptr<SyntheticCount> lanes;  // synthetic notifications only
  bool own_process = false;
  CallbackKind kind = CallbackKind::fetch_data;
  std::uint64_t admitted_ms = 0;
};

// Process-wide, never 0, unique across every connection.
std::uint64_t next_request_sequence() noexcept;

// Shared by a fetch and whoever waits for its end.
class CallbackCompletionCell {
 public:
  enum State : std::uint8_t { open = 0, sent = 1, send_failed = 2, cancel_settled = 3, cancelled = 4 };

  std::uint8_t state() const;
  void set(std::uint8_t state);
  // Waits until the state leaves `open` or the deadline passes; the state then.
  std::uint8_t wait_until_closed(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint8_t state_ = open;
};

// A fetch's volume facts, kept to identify the file once data is transferred.
struct FetchVolumeFacts {
  std::u16string volume_name;  // 1 to 127 units
  std::int64_t file_id = 0;
  std::int64_t file_size = 0;
};

// The shared state of one admitted request, kept by the ingress until the
// request is finished. Fields after `kind` change only under the ingress's
// pending-state lock.
struct PendingCallback {
  CallbackReply default_reply;
  std::vector<std::uint8_t> file_identity;
  std::shared_ptr<CallbackCompletionCell> cell = std::make_shared<CallbackCompletionCell>();
  std::int64_t connection_key = 0;
  std::int64_t transfer_key = 0;
  std::int64_t request_key = 0;
  std::uint64_t generation = 0;
  std::optional<FetchVolumeFacts> volume;
  std::optional<std::u16string> target_path;
  std::optional<ByteRange> required_range;
  CallbackKind kind = CallbackKind::fetch_data;
  std::uint64_t sequence = 0;

  // Work that must end before the final reply is sent (transfers, progress
  // reports, restarts), and the data transfers among it.
  std::uint32_t activity_in_flight = 0;
  std::uint32_t transfers_in_flight = 0;
  std::uint32_t reports_in_flight = 0;
  bool closed = false;
  bool decided = false;
  std::atomic<std::uint8_t> restarting{0};
  // How far the required range has been handed to the platform without a gap.
  std::int64_t transferred_through = 0;
};

// True once the fetch's required range has been transferred whole: the
// platform then has its data and is owed no further reply.
bool required_range_transferred(const PendingCallback& pending) noexcept;

// Milliseconds since the connection started; never goes backwards across threads.
class ConnectionClock {
 public:
  explicit ConnectionClock(std::shared_ptr<MonotonicClock> source);
  std::uint64_t now_ms();

 private:
  std::shared_ptr<MonotonicClock> source_;
  std::chrono::nanoseconds base_;
  std::atomic<std::uint64_t> latest_{0};
};

}  // namespace velmora::windows
