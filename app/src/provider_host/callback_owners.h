#pragma once

// The edges of a callback owner's life in the provider host: closing a
// root's registry of owners (every owner stops admitting and is revoked;
// only owners whose native outcome is uncertain stay registered), releasing
// the last hold on a dispatched callback (its end status recorded once, the
// owner retired), and comparing two callback dispatch results.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::app {

enum class OwnerState : std::uint8_t {
  open = 0,
  claimed = 1,
  releasing = 2,
  released = 3,
  completion_closing = 4,
  completion_closing_late = 5,
  completion_closed = 6,
};

// How an owner's preparation ended: the low byte the cause, the high byte
// the phase the owner was in.
enum class PreparationEndCause : std::uint8_t {
  metadata_expiry = 1,
  final_callback_owner_drop = 2,
  explicit_release = 3,
  cancellation = 4,
  native_ack_confirmed = 5,
  native_ack_uncertain = 6,
  publication_rejected = 7,
};
enum class PreparationEndPhase : std::uint8_t {
  preparing = 1,
  callback_owned = 2,
  accepted = 3,
  claimed = 4,
  uncertain = 5,
  releasing = 6,
  released = 7,
  completion_closing = 8,
  completion_closed = 9,
};
std::string_view word(PreparationEndCause cause) noexcept;
std::string_view word(PreparationEndPhase phase) noexcept;

inline std::uint16_t end_status(PreparationEndCause cause, PreparationEndPhase phase) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(phase) << 8 | static_cast<std::uint8_t>(cause));
}

class ProviderCallbackOwner {
 public:
  explicit ProviderCallbackOwner(bool has_preparation) : has_preparation_(has_preparation) {}

  // Under the owner's mutex.
  std::mutex mutex;
  OwnerState state = OwnerState::open;
  bool accepted = false;

  std::atomic<bool> uncertain{false};
  std::atomic<bool> revoked{false};
  std::atomic<bool> callback_owned{false};
  // 0 until written, then never changed.
  std::atomic<std::uint16_t> end_status{0};

  bool has_preparation() const { return has_preparation_; }
  // Stores the status unless one is stored already.
  void store_end_status(std::uint16_t status);
  std::uint64_t retirements() const { return retirements_.load(); }
  // Runs once the owner has been retired, outside its mutex (the host wakes
  // the owner's waiting tasks there).
  std::function<void()> on_retired;

 private:
  friend void retire(ProviderCallbackOwner& owner);
  const bool has_preparation_;
  std::atomic<std::uint64_t> retirements_{0};
};

// The owner's phase; the caller holds its mutex.
PreparationEndPhase phase_locked(const ProviderCallbackOwner& owner);
void revoke(ProviderCallbackOwner& owner, PreparationEndCause cause);
void retire(ProviderCallbackOwner& owner);

struct CallbackRegistration {
  std::uint64_t key = 0;
  std::shared_ptr<ProviderCallbackOwner> owner;
};

struct CallbackOwnerRegistry {
  std::mutex mutex;
  std::vector<CallbackRegistration> entries;
  std::vector<std::string> notes;
  std::shared_ptr<std::function<void()>> waker;
  std::shared_ptr<void> listener;
  bool closed = false;
  bool wake_requested = false;
};

void close_and_cancel_waiters(CallbackOwnerRegistry& registry);
void release_pending_callback(ProviderCallbackOwner& owner);

// Kept by a dispatched callback and the tasks serving it; the last one to go
// releases the callback.
class PendingCallbackHold {
 public:
  explicit PendingCallbackHold(std::shared_ptr<ProviderCallbackOwner> owner) : owner_(std::move(owner)) {}
  ~PendingCallbackHold() {
    if (owner_) release_pending_callback(*owner_);
  }
  PendingCallbackHold(const PendingCallbackHold&) = delete;
  PendingCallbackHold& operator=(const PendingCallbackHold&) = delete;

 private:
  std::shared_ptr<ProviderCallbackOwner> owner_;
};

struct DispatchRefusal {
  std::uint8_t code = 0;
  friend bool operator==(const DispatchRefusal&, const DispatchRefusal&) = default;
};
// States 0 to 4 carry nothing, 5 a flag and three values, 6 three values.
struct DispatchState {
  std::uint8_t state = 0;
  bool flag = false;
  std::array<std::uint8_t, 3> values{};
};
using CallbackDispatchResult = std::variant<DispatchRefusal, DispatchState>;

bool callback_state_equal(const CallbackDispatchResult& a, const CallbackDispatchResult& b);

}  // namespace velmora::app
