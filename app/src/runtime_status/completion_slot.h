#pragma once

// The runtime status's per-run record of completion notifications: the
// point up to which finished work was claimed and the file and folder
// counts the desktop notification shows. Every change goes through the
// operations below, each of which takes the slot's own mutex and checks the
// run generation and slot key again, because the publisher and other runs'
// handles change the slot between any two steps of a caller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::app {

enum class SlotState : std::uint8_t { idle = 0, started = 1, absent = 2 };

struct CompletionNotificationSlot {
  SlotState state = SlotState::idle;
  std::uint64_t started_key = 0;
  bool basis_present = false;
  std::uint64_t basis = 0;
  std::optional<std::uint64_t> counts_changed_ms;  // monotonic
  std::uint64_t run_generation = 0;
  std::uint64_t slot_key = 0;
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t revision = 0;
  std::uint64_t requested = 0;
  std::uint64_t served = 0;
  std::shared_ptr<void> handler;
  bool enabled = false;
  bool closed = false;
};

struct CompletionClaim {
  std::uint64_t basis = 0;
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  bool hold = false;
  bool renew = false;
};

// The status source: its active run and the run's slot.
class RuntimeStatus {
 public:
  void set_active_run(std::uint64_t run_generation, std::uint8_t flag);
  void set_live(bool live);
  void put_slot(std::optional<CompletionNotificationSlot> slot);
  std::optional<CompletionNotificationSlot> slot_copy() const;

 private:
  friend class RuntimeStatusHandle;
  mutable std::mutex status_mutex_;
  bool live_ = true;
  std::uint64_t active_run_ = 0;
  std::uint8_t active_flag_ = 0;
  mutable std::mutex slot_mutex_;  // the "completion notification" mutex
  std::optional<CompletionNotificationSlot> slot_;
};

class RuntimeStatusHandle {
 public:
  RuntimeStatusHandle(std::shared_ptr<RuntimeStatus> source, std::optional<std::uint64_t> run)
      : source_(std::move(source)), run_(run) {}

  std::optional<CompletionNotificationSlot> current_run_progress() const;
  std::uint8_t active_run_flag() const;
  bool completion_requests_settled(std::uint64_t run_generation, std::uint64_t slot_key, std::uint64_t sequence) const;
  bool start_completion_slot(std::uint64_t run_generation, std::uint64_t slot_key, std::optional<std::uint64_t> basis);
  bool store_completion_claim(std::uint64_t run_generation, std::uint64_t slot_key, const CompletionClaim& claim,
                              std::uint64_t now_ms);
  bool close_completion_slot(std::uint64_t run_generation, std::uint64_t slot_key);

 private:
  std::shared_ptr<RuntimeStatus> source_;
  std::optional<std::uint64_t> run_;
};

}  // namespace velmora::app
