#pragma once

// The admitted callbacks of one connection: a priority lane for the requests
// that hold up a user's action (cancel, dehydrate, delete, rename) and a
// lower lane for the rest, each entry remembered by sequence until it is
// decided, and turned into an outcome when it waits too long. Not locked
// itself: it lives behind the registry lock of the connection's shared state.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "callback/callback_kind.h"

namespace velmora::windows {

// An outcome kind and its detail, as the ingress queues and applies them.
struct Outcome {
  std::uint8_t kind = 0;
  std::uint8_t detail = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

namespace outcome {
inline constexpr std::uint8_t refusal = 0;
inline constexpr std::uint8_t deny_rename = 1;
inline constexpr std::uint8_t deny_delete = 2;
inline constexpr std::uint8_t deny_dehydrate = 3;
inline constexpr std::uint8_t acknowledge_rename = 4;
inline constexpr std::uint8_t acknowledge_delete = 5;
inline constexpr std::uint8_t acknowledge_dehydrate = 6;
// Details of a refusal.
inline constexpr std::uint8_t refused = 11;
inline constexpr std::uint8_t fetch_idle = 16;
inline constexpr std::uint8_t request_too_old = 17;
}  // namespace outcome

enum class SubmitResult : std::uint8_t { queued, dropped, dropped_missed_event, refused };

struct DecidedEntry {
  Outcome outcome;
  std::uint64_t sequence = 0;
  CallbackKind kind = CallbackKind::fetch_data;
};

// What a higher progress mark means for a fetch's progress report.
enum class ProgressMark : std::uint8_t { not_fetch, unknown, unchanged, recorded, report_due };

class CallbackRegistry {
 public:
  static constexpr std::size_t priority_capacity = 32;
  static constexpr std::size_t lower_capacity = 96;
  static constexpr std::size_t max_entries = 128;
  static constexpr std::size_t finished_capacity = 128;
  static constexpr std::uint64_t fetch_idle_ms = 45'000;
  static constexpr std::uint64_t preoperation_wait_ms = 2'000;
  static constexpr std::uint64_t request_wait_ms = 60'000;
  static constexpr std::uint64_t progress_window_ms = 20'000;

  SubmitResult submit(const CallbackRequest& request, std::uint64_t now_ms);

  // The oldest queued request, priority lane first; it stays pending.
  std::optional<CallbackRequest> take_next(bool priority_only);

  // The queued description of one pending request not yet handed out; it
  // stays pending, as with take_next.
  std::optional<CallbackRequest> take_queued(std::uint64_t sequence);

  // Decides a request at most once: the first caller wins, every later one
  // (and an unknown sequence) gets false.
  bool take(std::uint64_t sequence);
  bool release_cancelled_fetch(std::uint64_t sequence);
  bool release_retired(std::uint64_t sequence, CallbackKind kind);
  bool release_completion(std::uint64_t sequence);

  bool holds(std::uint64_t sequence) const;
  std::optional<CallbackKind> kind_of(std::uint64_t sequence) const;
  bool was_finished(std::uint64_t sequence) const { return finished_.contains(sequence); }

  // The earliest deadline, in connection-clock milliseconds.
  std::optional<std::uint64_t> next_deadline() const;
  std::vector<DecidedEntry> expire(std::uint64_t now_ms);
  // Every entry, in sequence order, decided with `detail`.
  std::vector<DecidedEntry> take_all(std::uint8_t detail);

  // The notification of an operation acknowledged at once; false when the
  // priority lane is full (the caller then marks a missed event). A synthetic
  // notification leaves its lanes' outstanding count when it is handed out by
  // take_next, thrown away here, or cleared by take_all.
  bool post_synthetic(CallbackRequest notification);

  // A successful transfer keeps every pending fetch of the connection alive.
  void note_fetch_activity(std::uint64_t now_ms);
  ProgressMark record_progress(std::uint64_t sequence, std::int64_t mark, std::uint64_t now_ms);
  void note_progress_reported(std::uint64_t sequence, std::uint64_t now_ms);

  std::size_t entry_count() const { return entries_.size(); }
  std::size_t queued(Lane lane) const { return lane == Lane::priority ? priority_.size() : lower_.size(); }
  bool empty() const { return entries_.empty() && priority_.empty() && lower_.empty(); }

 private:
  struct Entry {
    bool reported = false;
    std::uint64_t last_report_ms = 0;
    std::shared_ptr<std::atomic<bool>> claim = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t admitted_ms = 0;
    std::uint64_t activity_ms = 0;
    std::int64_t progress_mark = 0;
    CallbackKind kind = CallbackKind::fetch_data;
  };

  static std::uint64_t deadline_of(const Entry& entry);
  void forget_queued(std::uint64_t sequence);
  void remember_finished(std::uint64_t sequence);

  std::deque<CallbackRequest> priority_;
  std::deque<CallbackRequest> lower_;
  std::map<std::uint64_t, Entry> entries_;
  std::set<std::uint64_t> finished_;
};

}  // namespace velmora::windows
