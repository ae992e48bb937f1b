#pragma once

// The callback ingress of one connection: it holds every admitted platform
// callback until the application has answered it, wakes the application
// when work arrives, and carries every answer, acknowledgement, progress
// report and data transfer of the connection back to the platform. The
// dispatcher writes into it from the platform's threads; the provider host
// reads from it and answers through the connection's handle.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "callback/callback_completion_port.h"
#include "callback/callback_kind.h"
#include "callback/callback_lanes.h"
#include "callback_registry/callback_registry.h"
#include "model/item_state/identity.h"
#include "monotonic_clock.h"
#include "scanner_identity/recycle_destination.h"

namespace velmora::windows {

struct IngressConfiguration {
  std::size_t max_entries = 128;
  std::size_t priority_capacity = 32;
  std::size_t lower_capacity = 96;
};

enum class IngressConfigurationError : std::uint8_t {
  MaximumEntriesExceeded,
  P0CapacityZero,
  P0CapacityExceedsMaximum,
  LowerCapacityExceedsAvailable,
};

// Checks the sizes, then draws the configuration's number from `counter`
// (process-wide, starting at 1): a counter that has wrapped to 0 refuses the
// build with `MaximumEntriesExceeded`. A refused size draws nothing.
std::expected<IngressConfiguration, IngressConfigurationError> check_ingress_configuration(
    const IngressConfiguration& configuration, std::atomic<std::uint64_t>& counter);
// The same over the process-wide counter.
std::expected<IngressConfiguration, IngressConfigurationError> check_ingress_configuration(
    const IngressConfiguration& configuration);

// One-byte answers of the ingress operations.
namespace ingress_code {
inline constexpr std::uint8_t misaligned_chunk = 0;
inline constexpr std::uint8_t overflow = 1;
inline constexpr std::uint8_t bad_length = 2;
inline constexpr std::uint8_t missing = 3;
inline constexpr std::uint8_t stale = 5;
inline constexpr std::uint8_t unknown_sequence = 6;
inline constexpr std::uint8_t request_closed = 7;
inline constexpr std::uint8_t platform_failed = 8;
inline constexpr std::uint8_t empty_range = 9;
inline constexpr std::uint8_t identity_too_long = 10;
inline constexpr std::uint8_t refused = 11;
inline constexpr std::uint8_t busy = 13;
inline constexpr std::uint8_t registry_refused = 14;
inline constexpr std::uint8_t connection_failed = 18;
inline constexpr std::uint8_t not_accepting = 254;
inline constexpr std::uint8_t done = 255;
}  // namespace ingress_code

struct DiagnosticKey {
  std::uint8_t severity = 0;
  std::uint32_t code = 0;
  std::uint8_t kind = 0;
  friend auto operator<=>(const DiagnosticKey&, const DiagnosticKey&) = default;
};
struct DiagnosticCount {
  DiagnosticKey key;
  std::uint64_t count = 0;
};

struct CodeDetail {
  std::uint8_t code = ingress_code::done;
  std::uint8_t detail = 0;
  friend bool operator==(const CodeDetail&, const CodeDetail&) = default;
};

struct FetchHandle {
  std::shared_ptr<CallbackCompletionCell> cell;
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;
};

// A hold on one live or queued request of a connection: its shared record,
// its id, the connection generation and the ingress it belongs to.
struct RequestHandle {
  std::shared_ptr<CallbackCompletionCell> cell;
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<class CallbackIngress> ingress;
};

// Opens the file a fetch names by its volume and file id and accepts it when
// it is a placeholder file with the fetch's identity bytes and this size.
std::expected<core::PlatformKey, std::uint8_t> verify_request_identity(const PendingCallback& pending,
                                                                      std::int64_t file_size);

// Low byte of a progress answer.
namespace progress_status {
inline constexpr std::uint8_t sent_or_recorded = 0;
inline constexpr std::uint8_t failed = 1;
inline constexpr std::uint8_t refused = 2;
}  // namespace progress_status

struct ProgressAnswer {
  std::uint8_t status = progress_status::sent_or_recorded;
  std::uint8_t detail = 0;
  friend bool operator==(const ProgressAnswer&, const ProgressAnswer&) = default;
};

// What the dispatcher hands over for admission, besides the pending state.
struct CallbackAdmission {
  CallbackKind kind = CallbackKind::fetch_data;
  std::optional<RequiredRange> required;  // fetch: required; cancel: the cancelled range
  std::optional<std::int64_t> file_id;
  OptionalRange optional_range;
  PreoperationCallback preoperation = PreoperationCallback::other;
  std::optional<std::u16string> target;  // root-relative rename target
  PreoperationFlags flags;
  std::uint32_t callback_flags = 0;
  std::span<const std::uint8_t> file_identity;
  std::string path;  // the platform's normalised path of the item, UTF-8
  bool own_process = false;
};

enum class Admission : std::uint8_t { queued, dropped, dropped_missed_event, not_admitted };

struct AdmissionAnswer {
  Admission admission = Admission::not_admitted;
  std::uint8_t code = 0;  // why it was not admitted
  std::optional<CallbackRequest> request;
};

// What cancelling a pending fetch answers. The cancel itself always takes
// effect once admitted; the answer then says whether the platform still
// holds the fetch's file as the placeholder the callback named (opened by
// its volume and file id, with the fetch's identity bytes and the size the
// callback carried), so that a caller never takes a file the platform no
// longer has for a settled placeholder.
namespace cancel_status {
inline constexpr std::uint8_t verified = 0;      // the placeholder is there; `key` names it
inline constexpr std::uint8_t not_verified = 1;  // cancelled, but the file is gone or another one
inline constexpr std::uint8_t refused = 2;       // nothing cancelled
}  // namespace cancel_status

struct CancelAnswer {
  std::uint8_t status = cancel_status::refused;
  std::uint8_t code = ingress_code::refused;  // done when verified, else why not
  std::optional<core::PlatformKey> key;
  std::uint64_t generation = 0;          // the ingress's
  std::uint64_t request_generation = 0;  // the request's
};

// A fetch whose hydration the platform started over.
struct RestartedFetch {
  std::uint64_t generation = 0;          // the ingress's
  std::uint64_t request_generation = 0;  // the request's
  std::uint64_t sequence = 0;
  friend bool operator==(const RestartedFetch&, const RestartedFetch&) = default;
};

class CallbackIngress : public std::enable_shared_from_this<CallbackIngress> {
 public:
  static constexpr std::chrono::milliseconds drain_limit{2000};

  // The configuration is fixed; another one is a broken invariant.
  static std::shared_ptr<CallbackIngress> create(std::shared_ptr<CallbackLanes> lanes,
                                                 std::shared_ptr<CallbackCompletionPort> port,
                                                 std::uint64_t generation, std::shared_ptr<MonotonicClock> clock,
                                                 IngressConfiguration configuration = {});

  // ---- the application's operations ----

  // Decides a pending delete: acknowledged at once when the precondition holds.
  CodeDetail accept_delete(std::uint64_t sequence, const std::function<bool()>& precondition);
  // Renames inside the root are decided once their target has been opened
  // and identified; until that service exists this refuses (11), so such a
  // rename waits for its deadline and is denied rather than acknowledged
  // unproven.
  std::uint8_t prepare_rename_target(std::uint64_t sequence);
  // A pending move into the recycle bin of this connection, not yet decided:
  // its target is proven against the item's held chain and the proof kept
  // for the request (255); 11 for anything else or a failed proof.
  std::uint8_t prepare_recycle_destination(std::uint64_t sequence, const SourceChain& source);
  // Acknowledges a rename whose recycle destination still holds (255).
  std::uint8_t accept_prepared_rename(std::uint64_t sequence);
  const std::shared_ptr<PreparedRecycleTable>& recycle_destinations() const { return recycle_destinations_; }
  // accept_delete with a precondition that always holds; 13 busy, (255, 0)
  // acknowledged, (255, 1) no longer pending, (255, 2) acknowledgement not sent.
  CodeDetail accept_delete_mapped(std::uint64_t sequence);
  std::expected<FetchHandle, std::uint8_t> fetch_handle(std::uint64_t sequence);
  // Any kind of request, live or with its outcome queued; 11 otherwise.
  std::expected<RequestHandle, std::uint8_t> request_handle(std::uint64_t sequence);
  // One pending request's queued description by its id (waking whoever
  // waits on the lanes); 11 when it is not pending or was handed out, 13
  // while the connection state is held.
  std::expected<CallbackRequest, std::uint8_t> take_request(std::uint64_t sequence);
  // As fetch_handle; a fetch still held by the registry is refused to the
  // platform (a failed transfer of its required range).
  std::expected<FetchHandle, std::uint8_t> abandon_fetch(std::uint64_t sequence);
  CancelAnswer cancel_fetch(std::uint64_t sequence);
  // Asks the platform to start the hydration of a pending fetch over (its
  // timeout runs again), once no transfer of it is in flight; transfers are
  // refused meanwhile and its reply waits. 4 for sequence 0, a missing,
  // closed or other generation's fetch, one already restarting, or a
  // platform refusal.
  std::expected<RestartedFetch, std::uint8_t> restart_fetch(std::uint64_t sequence);
  std::uint8_t retire_request(std::uint64_t sequence, CallbackKind kind);
  std::uint8_t acknowledge_completion(std::uint64_t sequence);
  // The outcome as queued; kind 255 when nothing was queued, (254, 11) when
  // the ingress no longer accepts.
  Outcome submit_outcome(Outcome outcome, std::uint64_t sequence);
  std::expected<std::vector<DecidedEntry>, std::uint8_t> expire_overdue();
  std::optional<std::chrono::nanoseconds> next_deadline();
  // Stops accepting and answers every pending request with its refusal.
  std::vector<DecidedEntry> close();
  ProgressAnswer report_fetch_progress(std::uint64_t sequence, std::int64_t total, std::int64_t completed,
                                       std::int64_t mark);
  // 255 when transferred, 11 for every refusal.
  std::uint8_t transfer_data(std::uint64_t sequence, std::int64_t offset, std::int64_t file_size,
                             std::vector<std::uint8_t> data);
  // The same transfer with its detailed code.
  std::uint8_t transfer_data_detailed(std::uint64_t sequence, std::int64_t offset, std::int64_t file_size,
                                      std::vector<std::uint8_t> data);
  // The detailed transfer followed by a check that the fetch's file is still
  // the placeholder the callback named (its identity bytes and this size):
  // the item's key when it is.
  std::expected<core::PlatformKey, std::uint8_t> transfer_data_verified(std::uint64_t sequence, std::int64_t offset,
                                                                       std::int64_t file_size,
                                                                       std::vector<std::uint8_t> data);
  // The pending fetch of this connection that the platform's keys name, with
  // the file size it was admitted with; none when there is no such fetch.
  std::optional<std::pair<std::uint64_t, std::int64_t>> fetch_by_keys(std::int64_t connection_key,
                                                                      std::int64_t transfer_key,
                                                                      std::int64_t request_key) const;
  std::vector<DiagnosticCount> take_diagnostics();
  // Applies the queued outcomes; true once nothing at all is left.
  bool process_queued();

  // The oldest queued request, priority lane first; 13 when the connection
  // state lock is held elsewhere, so the application's loop never waits on
  // a callback thread.
  std::expected<std::optional<CallbackRequest>, std::uint8_t> take_next_request(bool priority_only);

  // ---- the dispatcher's side ----

  void enter_dispatcher();
  void leave_dispatcher();
  AdmissionAnswer admit(const std::shared_ptr<PendingCallback>& pending, const CallbackAdmission& admission,
                        std::int64_t cancel_transfer_key, std::int64_t cancel_request_key);
  // Sends the reply the outcome calls for, once no completion work of the
  // request is in flight. True when the reply reached the platform.
  bool complete_with_reply(const std::shared_ptr<PendingCallback>& pending, std::uint8_t outcome_kind);
  // A fetch or dehydrate that cannot be answered fails the connection.
  void fail_connection(CallbackKind kind);
  void count(std::uint8_t severity, std::uint32_t code, CallbackKind kind);
  void bump_settled();

  // ---- connection end ----

  // Stops accepting, drains and waits (at most the drain limit) until
  // nothing is left; true when the ingress settled.
  bool drain_for_release();

  bool accepting() const { return accepting_.load(); }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t now_ms() { return clock_.now_ms(); }
  CallbackLanes& lanes() { return *lanes_; }
  const std::shared_ptr<CallbackLanes>& shared_lanes() const { return lanes_; }
  CallbackCompletionPort& port() { return *port_; }
  std::uint64_t dispatcher_in_flight() const { return in_flight_.load(); }

 private:
  struct QueuedOutcome {
    Outcome outcome;
    std::shared_ptr<PendingCallback> pending;
    std::uint64_t sequence = 0;
    bool taken = false;
  };

  CallbackIngress(std::shared_ptr<CallbackLanes> lanes, std::shared_ptr<CallbackCompletionPort> port,
                  std::uint64_t generation, std::shared_ptr<MonotonicClock> clock, std::size_t entry_limit);

  CodeDetail accept_pending(std::uint64_t sequence, CallbackKind kind, const std::function<bool()>& precondition);
  std::shared_ptr<PendingCallback> find_pending(std::uint64_t sequence) const;  // under pending lock
  void forget_pending(const PendingCallback& pending);                         // under pending lock
  void queue_outcome(Outcome outcome, std::uint64_t sequence);                  // under pending lock
  std::vector<DecidedEntry> drain();
  void retire(const std::shared_ptr<PendingCallback>& pending);                // under pending lock
  void release_activity(const std::shared_ptr<PendingCallback>& pending, bool transfer);
  std::expected<FetchHandle, std::uint8_t> find_fetch(std::uint64_t sequence) const;
  std::uint8_t admission_check(const CallbackAdmission& admission, PreoperationCallbackData& target) const;

  std::shared_ptr<CallbackLanes> lanes_;
  std::shared_ptr<CallbackCompletionPort> port_;
  std::uint64_t generation_;
  ConnectionClock clock_;
  std::size_t entry_limit_;

  std::mutex counters_mutex_;
  std::map<DiagnosticKey, std::uint64_t> counters_;

  std::mutex settled_mutex_;
  std::condition_variable settled_changed_;
  std::uint64_t settled_ = 0;

  // The pending-state lock and the condition completions wait on.
  mutable std::mutex pending_mutex_;
  std::condition_variable pending_changed_;
  std::deque<QueuedOutcome> outcomes_;
  std::vector<std::shared_ptr<PendingCallback>> retiring_;
  std::map<std::uint64_t, std::shared_ptr<PendingCallback>> pending_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t> fetch_index_;

  std::shared_ptr<PreparedRecycleTable> recycle_destinations_ = std::make_shared<PreparedRecycleTable>();

  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<bool> accepting_{true};
  std::atomic<bool> closing_{false};
  std::atomic<bool> drain_requested_{false};
  std::atomic<bool> failed_once_{false};
};

}  // namespace velmora::windows
