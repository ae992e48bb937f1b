#pragma once

// Moves the reconciler's finished work worth a desktop notification into
// the run's completion-notification slot: the slot is started once per slot
// key with the basis up to which notifications are pending, and later
// calls claim what finished since and store the counts. Both steps run
// under the reconciler service's lock on the reconciler.

#include <cstdint>
#include <expected>
#include <optional>

#include "runtime_status/completion_slot.h"

namespace velmora::app {

struct ReconcilerReadFailure {};

// The reconciler core's completion tables, as these steps read them. The
// snapshot forms are taken when the caller holds a progress snapshot.
class CompletionNotifications {
 public:
  virtual ~CompletionNotifications() = default;
  virtual std::expected<std::uint64_t, ReconcilerReadFailure> pending_completion_notifications(std::uint8_t run_flag,
                                                                                                bool snapshot) = 0;
  // Clears the root's pending notification files.
  virtual std::expected<void, ReconcilerReadFailure> completion_notification_files() = 0;
  virtual std::expected<CompletionClaim, ReconcilerReadFailure> claim_completion_notifications(
      std::uint64_t basis, std::uint8_t run_flag, bool snapshot) = 0;
};

struct ProgressSnapshot {};

struct CompletionExpectation {
  std::uint64_t run_generation = 0;
  std::uint64_t slot_key = 0;
  std::uint64_t sequence = 0;
};

// 0 nothing done, 1 done, 2 a reconciler read failed and the slot was closed.
std::uint8_t ensure_completion_slot(CompletionNotifications& reconciler, RuntimeStatusHandle& status,
                                    const std::optional<ProgressSnapshot>& progress);
std::uint8_t publish_runtime_projection(CompletionNotifications& reconciler, RuntimeStatusHandle& status,
                                        const std::optional<ProgressSnapshot>& progress,
                                        const std::optional<CompletionExpectation>& expectation,
                                        std::uint64_t now_ms);

}  // namespace velmora::app
