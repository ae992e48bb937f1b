#include "reconciler_service/completion_publishing.h"

namespace velmora::app {

namespace {

constexpr std::uint8_t nothing = 0;
constexpr std::uint8_t done = 1;
constexpr std::uint8_t read_failed = 2;

bool started_as_keyed(const CompletionNotificationSlot& slot) {
  return slot.state == SlotState::started && slot.started_key == slot.slot_key;
}

bool publishable(const CompletionNotificationSlot& slot) {
  return slot.enabled && !slot.closed && started_as_keyed(slot);
}

bool expectation_holds(const CompletionNotificationSlot& slot, const RuntimeStatusHandle& status,
                       const std::optional<CompletionExpectation>& expectation) {
  if (!expectation) return true;
  return slot.run_generation == expectation->run_generation && slot.slot_key == expectation->slot_key &&
         status.completion_requests_settled(expectation->run_generation, expectation->slot_key,
                                            expectation->sequence);
}

}  // namespace

std::uint8_t ensure_completion_slot(CompletionNotifications& reconciler, RuntimeStatusHandle& status,
                                    const std::optional<ProgressSnapshot>& progress) {
  const auto slot = status.current_run_progress();
  if (!slot) return nothing;
  if (started_as_keyed(*slot)) return done;
  std::uint64_t basis = 0;
  if (slot->enabled) {
    const auto pending = reconciler.pending_completion_notifications(status.active_run_flag(), progress.has_value());
    if (!pending) {
      status.close_completion_slot(slot->run_generation, slot->slot_key);
      return read_failed;
    }
    basis = *pending;
  } else if (!reconciler.completion_notification_files()) {
    status.close_completion_slot(slot->run_generation, slot->slot_key);
    return read_failed;
  }
  if (!status.start_completion_slot(slot->run_generation, slot->slot_key, basis)) return nothing;
  const auto again = status.current_run_progress();
  return again && again->run_generation == slot->run_generation && again->slot_key == slot->slot_key &&
                 started_as_keyed(*again) && !again->closed
             ? done
             : nothing;
}

std::uint8_t publish_runtime_projection(CompletionNotifications& reconciler, RuntimeStatusHandle& status,
                                        const std::optional<ProgressSnapshot>& progress,
                                        const std::optional<CompletionExpectation>& expectation,
                                        std::uint64_t now_ms) {
  if (const std::uint8_t ensured = ensure_completion_slot(reconciler, status, progress); ensured != done)
    return ensured;
  const auto slot = status.current_run_progress();
  if (!slot || !publishable(*slot) || !expectation_holds(*slot, status, expectation) || !slot->basis_present)
    return nothing;
  const auto claim =
      reconciler.claim_completion_notifications(slot->basis, status.active_run_flag(), progress.has_value());
  if (!claim) {
    status.close_completion_slot(slot->run_generation, slot->slot_key);
    return read_failed;
  }
  // The rows are claimed whatever happens next; the counts are stored only
  // in the very slot instance they were claimed for.
  const auto again = status.current_run_progress();
  if (again && again->run_generation == slot->run_generation && again->slot_key == slot->slot_key &&
      publishable(*again) && expectation_holds(*again, status, expectation))
    status.store_completion_claim(slot->run_generation, slot->slot_key, *claim, now_ms);
  return done;
}

}  // namespace velmora::app
