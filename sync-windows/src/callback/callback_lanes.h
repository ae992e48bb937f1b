#pragma once

// The per-connection shared state around the callback registry: the
// connection state lock, the registry behind its own lock, the connection
// flags the provider host reads, the change counter, and one channel of wake
// tokens per lane.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "callback/callback_kind.h"
#include "callback_registry/callback_registry.h"

namespace velmora::windows {

// A bounded channel of wake tokens: one token per queued request. A full
// channel is not an error, since its reader then already holds tokens.
class WakeChannel {
 public:
  explicit WakeChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  enum class Send : std::uint8_t { sent, full, closed };
  Send try_send();
  // Takes one token; false when the deadline passed, or the channel is
  // closed and empty.
  bool receive(std::chrono::steady_clock::time_point deadline);
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::size_t capacity_;
  std::size_t tokens_ = 0;
  bool closed_ = false;
};

// Numbers every connection state this process makes, from 1: two states
// are told apart by it even where one could stand in for the other.
std::uint64_t next_connection_id();

struct CallbackLanes {
  CallbackLanes(std::size_t priority_capacity, std::size_t lower_capacity)
      : priority_channel(priority_capacity), lower_channel(lower_capacity) {}

  const std::uint64_t connection_id = next_connection_id();

  // Lock order: state_lock, then the ingress's pending-state lock, then registry_lock.
  std::mutex state_lock;
  std::mutex registry_lock;
  CallbackRegistry registry;  // under registry_lock

  std::atomic<bool> failed{false};
  // The provider host reads and clears it in one exchange and then looks again.
  std::atomic<bool> missed_event{false};
  std::atomic<bool> preoperation{false};

  WakeChannel priority_channel;
  WakeChannel lower_channel;
  std::shared_ptr<SyntheticCount> synthetic = std::make_shared<SyntheticCount>();

  WakeChannel& channel(Lane lane) { return lane == Lane::priority ? priority_channel : lower_channel; }

  std::uint64_t change_count() const { return change_counter_.load(); }
  void bump_change();
  // Waits until the change counter moves past `seen` or the deadline passes.
  std::uint64_t wait_for_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

 private:
  std::atomic<std::uint64_t> change_counter_{0};
  std::mutex change_mutex_;
  std::condition_variable changed_;
};

}  // namespace velmora::windows
