#include "provider_host/callback_owners.h"

#include <algorithm>

namespace velmora::app {

std::string_view word(PreparationEndCause cause) noexcept {
  switch (cause) {
    case PreparationEndCause::metadata_expiry: return "metadata_expiry";
    case PreparationEndCause::final_callback_owner_drop: return "final_callback_owner_drop";
    case PreparationEndCause::explicit_release: return "explicit_release";
    case PreparationEndCause::cancellation: return "cancellation";
    case PreparationEndCause::native_ack_confirmed: return "native_ack_confirmed";
    case PreparationEndCause::native_ack_uncertain: return "native_ack_uncertain";
    case PreparationEndCause::publication_rejected: return "publication_rejected";
  }
  return "unknown";
}

std::string_view word(PreparationEndPhase phase) noexcept {
  switch (phase) {
    case PreparationEndPhase::preparing: return "preparing";
    case PreparationEndPhase::callback_owned: return "callback_owned";
    case PreparationEndPhase::accepted: return "accepted";
    case PreparationEndPhase::claimed: return "claimed";
    case PreparationEndPhase::uncertain: return "uncertain";
    case PreparationEndPhase::releasing: return "releasing";
    case PreparationEndPhase::released: return "released";
    case PreparationEndPhase::completion_closing: return "completion_closing";
    case PreparationEndPhase::completion_closed: return "completion_closed";
  }
  return "unknown";
}

void ProviderCallbackOwner::store_end_status(std::uint16_t status) {
  if (!has_preparation_) return;
  std::uint16_t unset = 0;
  // Written once: a later revoke or release leaves the first value.
  end_status.compare_exchange_strong(unset, status);
}

PreparationEndPhase phase_locked(const ProviderCallbackOwner& owner) {
  switch (owner.state) {
    case OwnerState::releasing: return PreparationEndPhase::releasing;
    case OwnerState::released: return PreparationEndPhase::released;
    case OwnerState::completion_closing:
    case OwnerState::completion_closing_late: return PreparationEndPhase::completion_closing;
    case OwnerState::completion_closed: return PreparationEndPhase::completion_closed;
    default: break;
  }
  if (owner.uncertain.load()) return PreparationEndPhase::uncertain;
  if (owner.state == OwnerState::claimed) return PreparationEndPhase::claimed;
  if (owner.accepted) return PreparationEndPhase::accepted;
  if (owner.callback_owned.load()) return PreparationEndPhase::callback_owned;
  return PreparationEndPhase::preparing;
}

void revoke(ProviderCallbackOwner& owner, PreparationEndCause cause) {
  owner.revoked.store(true);
  std::unique_lock lock(owner.mutex);
  if (owner.state == OwnerState::released) return;
  owner.store_end_status(end_status(cause, phase_locked(owner)));
  owner.callback_owned.store(false);
  if (owner.uncertain.load()) return;
  owner.state = OwnerState::releasing;
  lock.unlock();
  retire(owner);
}

void retire(ProviderCallbackOwner& owner) {
  {
    const std::lock_guard lock(owner.mutex);
    if (owner.state == OwnerState::released) return;
    owner.state = OwnerState::released;
    owner.retirements_.fetch_add(1);
  }
  if (owner.on_retired) owner.on_retired();
}

void close_and_cancel_waiters(CallbackOwnerRegistry& registry) {
  std::vector<CallbackRegistration> snapshot;
  {
    const std::lock_guard lock(registry.mutex);
    registry.closed = true;
    for (const CallbackRegistration& entry : registry.entries) {
      if (!entry.owner) continue;
      entry.owner->revoked.store(true);
      snapshot.push_back(entry);
    }
  }
  // Revoking takes each owner's mutex: never while the registry's is held.
  for (const CallbackRegistration& entry : snapshot) revoke(*entry.owner, PreparationEndCause::explicit_release);

  std::vector<CallbackRegistration> dropped;
  std::shared_ptr<std::function<void()>> waker;
  std::shared_ptr<void> listener;
  {
    const std::lock_guard lock(registry.mutex);
    std::vector<CallbackRegistration> kept;
    for (CallbackRegistration& entry : registry.entries) {
      const bool in_snapshot = entry.owner && std::any_of(snapshot.begin(), snapshot.end(), [&](const auto& s) {
                                 return s.key == entry.key && s.owner == entry.owner;
                               });
      if (!entry.owner) {
        dropped.push_back(std::move(entry));
      } else if (!in_snapshot) {
        // Added while the owners were revoked: it admits nothing more either.
        entry.owner->revoked.store(true);
        kept.push_back(std::move(entry));
      } else if (entry.owner->uncertain.load()) {
        kept.push_back(std::move(entry));
      } else {
        dropped.push_back(std::move(entry));
      }
    }
    registry.entries = std::move(kept);
    registry.notes.clear();
    registry.wake_requested = false;
    waker = std::move(registry.waker);
    listener = std::move(registry.listener);
    registry.waker.reset();
    registry.listener.reset();
  }
  // The dropped registrations and the snapshot are released here, unlocked.
}

void release_pending_callback(ProviderCallbackOwner& owner) {
  if (!owner.callback_owned.load()) return;
  std::unique_lock lock(owner.mutex);
  const std::uint16_t status = end_status(PreparationEndCause::final_callback_owner_drop, phase_locked(owner));
  // Another path may have released it between the first look and the lock.
  if (!owner.callback_owned.exchange(false)) return;
  owner.store_end_status(status);
  owner.revoked.store(true);
  if (owner.uncertain.load() || owner.state == OwnerState::released) return;
  owner.state = OwnerState::releasing;
  lock.unlock();
  retire(owner);
}

bool callback_state_equal(const CallbackDispatchResult& a, const CallbackDispatchResult& b) {
  if (a.index() != b.index()) return false;
  if (const auto* refusal = std::get_if<DispatchRefusal>(&a)) return *refusal == std::get<DispatchRefusal>(b);
  const auto& x = std::get<DispatchState>(a);
  const auto& y = std::get<DispatchState>(b);
  if (x.state != y.state) return false;
  if (x.state == 5) return x.flag == y.flag && x.values == y.values;
  if (x.state == 6) return x.values == y.values;
  return true;
}

}  // namespace velmora::app
