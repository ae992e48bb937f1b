#pragma once

// The handle through which application code drives one connection's callback
// ingress. Every operation that could change the ingress first checks the
// generation the caller presents against the handle's own: a stale caller
// gets the stale code 11 and the ingress is not touched.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "callback/callback_ingress.h"
#include "callback_registry/preoperation_registrations.h"

namespace velmora::windows {

inline constexpr std::uint8_t stale_code = 11;

// A handle that does not keep its connection alive. It only tells whether
// the very connection state it was made from is still there and not failed;
// a newer connection's state never counts, even while it exists.
class WeakIngressHandle {
 public:
  WeakIngressHandle(std::weak_ptr<CallbackLanes> state, std::uint64_t connection_id)
      : state_(std::move(state)), connection_id_(connection_id) {}

  bool is_current() const { return live() != nullptr; }
  std::optional<std::uint64_t> current_connection_id() const;
  // Lets the connection answer pre-operation callbacks: 255, or 11 when the
  // connection is no longer current.
  std::uint8_t enable_pre_operations() const;

 private:
  std::shared_ptr<CallbackLanes> live() const;
  std::weak_ptr<CallbackLanes> state_;
  std::uint64_t connection_id_;
};

// The connection's own expectations, as the handle settles them.
struct RegistryBinding {
  std::shared_ptr<PreoperationRegistrations> registrations;
  ConnectionValue connection{};
  std::uint64_t generation = 0;
};

inline constexpr std::uint8_t deferred_mark_bit = 4;
// An answer of 255 to a flagged submission: nothing was queued by it.
inline bool deferred_mark(const Outcome& answer) {
  return answer.kind == ingress_code::done && (answer.detail & deferred_mark_bit) != 0;
}

class CallbackIngressHandle {
 public:
  explicit CallbackIngressHandle(std::shared_ptr<CallbackIngress> ingress,
                                 std::optional<RegistryBinding> binding = std::nullopt)
      : ingress_(std::move(ingress)), generation_(ingress_->generation()), binding_(std::move(binding)) {}

  std::uint64_t generation() const { return generation_; }

  Outcome submit_outcome(std::uint64_t presented, Outcome outcome_value, std::uint64_t sequence);
  // As submit_outcome with the deferred mark (bit 4) added to the outcome's
  // detail. The ingress acts on the outcome kind alone and answers with the
  // outcome it queued, or 255 with the detail as given when it queued
  // nothing (the request was answered, expired or released already): an
  // answer that carries the mark back (deferred_mark) never confirms that
  // this submission answered the request.
  Outcome submit_outcome_flagged(std::uint64_t presented, Outcome outcome_value, std::uint64_t sequence);
  // Answers the request with the acknowledgement a registration of this
  // type expects; the registration is used up either way.
  Outcome submit_registration_outcome(std::uint64_t presented, RegistrationType type, std::uint64_t sequence);
  // This process's own delete, queued for the application, acknowledged when
  // the connection's table holds exactly its registration: 511 when sent,
  // 255 when nothing was done (no binding, another connection's binding, not
  // such a delete, no registration, or no longer pending), or the ingress's
  // refusal code.
  std::uint16_t settle_registered_request(const CallbackRequest& request);
  // Never waits for a callback thread: 13 while the connection state is held.
  std::expected<std::optional<CallbackRequest>, std::uint8_t> take_next_request();
  std::expected<std::optional<CallbackRequest>, std::uint8_t> take_next_priority_request();
  std::expected<std::vector<DecidedEntry>, std::uint8_t> close(std::uint64_t presented);
  std::expected<std::optional<std::chrono::nanoseconds>, std::uint8_t> next_deadline(std::uint64_t presented);
  std::expected<std::vector<DecidedEntry>, std::uint8_t> expire_overdue(std::uint64_t presented);
  CancelAnswer cancel_fetch(std::uint64_t presented, std::uint64_t sequence);
  std::expected<FetchHandle, std::uint8_t> fetch_handle(std::uint64_t presented, std::uint64_t sequence);
  // One request by its id, under the current generation; 11 otherwise.
  std::expected<CallbackRequest, std::uint8_t> take_request(std::uint64_t presented, std::uint64_t sequence);
  std::expected<RequestHandle, std::uint8_t> request_handle(std::uint64_t presented, std::uint64_t sequence);
  // A fetch not answered yet is abandoned (refused to the platform if the
  // registry still holds it); the fetch comes back once it is complete or
  // abandoned, 11 otherwise or when it is another connection's.
  std::expected<FetchHandle, std::uint8_t> abandon_fetch_unless_completed(const FetchHandle& fetch);
  ProgressAnswer report_fetch_progress(std::uint64_t presented, std::uint64_t sequence, std::int64_t total,
                                       std::int64_t completed, std::int64_t mark);
  std::uint8_t retire_cancel_fetch(std::uint64_t presented, std::uint64_t sequence);
  std::uint8_t retire_open_completion(std::uint64_t presented, std::uint64_t sequence);
  std::uint8_t retire_close_completion(std::uint64_t presented, std::uint64_t sequence);
  std::uint8_t resolve_registration(std::uint64_t presented, std::uint64_t sequence);
  std::uint8_t transfer_data(std::uint64_t presented, std::uint64_t sequence, std::int64_t offset,
                             std::int64_t file_size, std::vector<std::uint8_t> data);
  // Stops the connection from accepting callbacks; 255, or 11 when stale.
  std::uint8_t mark_failed(std::uint64_t presented);
  // Another process's delete of a classified item (flags 0 for a file, 1 for
  // a folder), acknowledged; 11 for any other request.
  CodeDetail admit_callback_for_connection(std::uint64_t presented, const CallbackRequest& request);
  // Another process's delete of a folder, acknowledged as mapped.
  CodeDetail admit_prepared_delete(std::uint64_t presented, const CallbackRequest& request);
  // Another process's rename from a platform callback.
  std::uint8_t accept_prepared_rename(const CallbackRequest& request);
  // Only while the request is still pending; a registry held by another
  // thread counts as not pending.
  std::expected<std::uint8_t, std::uint8_t> prepare_rename_target(std::uint64_t presented,
                                                                  const CallbackRequest& request);
  // 511 while the request is pending, 255 when not (or stale), 13 while
  // another thread holds the registry; never waits.
  std::uint16_t pending_if_current(std::uint64_t presented, std::uint64_t sequence);
  // Settles queued outcomes; needs no generation.
  bool drain_pending();
  std::vector<DiagnosticCount> take_diagnostics();
  WeakIngressHandle downgrade() const;
  CallbackIngress& ingress() { return *ingress_; }

 private:
  bool current(std::uint64_t presented) const { return presented == generation_; }
  std::shared_ptr<CallbackIngress> ingress_;
  std::uint64_t generation_;
  std::optional<RegistryBinding> binding_;
};

}  // namespace velmora::windows
