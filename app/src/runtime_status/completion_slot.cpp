#include "runtime_status/completion_slot.h"

#include <limits>

namespace velmora::app {

namespace {

void raise(std::uint64_t& revision) {
  if (revision < std::numeric_limits<std::uint64_t>::max()) ++revision;
}

bool same_instance(const CompletionNotificationSlot& slot, std::uint64_t run_generation, std::uint64_t slot_key) {
  return slot.run_generation == run_generation && slot.slot_key == slot_key;
}

}  // namespace

void RuntimeStatus::set_active_run(std::uint64_t run_generation, std::uint8_t flag) {
  const std::lock_guard lock(status_mutex_);
  active_run_ = run_generation;
  active_flag_ = flag;
}

void RuntimeStatus::set_live(bool live) {
  const std::lock_guard lock(status_mutex_);
  live_ = live;
}

void RuntimeStatus::put_slot(std::optional<CompletionNotificationSlot> slot) {
  const std::lock_guard lock(slot_mutex_);
  slot_ = std::move(slot);
}

std::optional<CompletionNotificationSlot> RuntimeStatus::slot_copy() const {
  const std::lock_guard lock(slot_mutex_);
  return slot_;
}

std::optional<CompletionNotificationSlot> RuntimeStatusHandle::current_run_progress() const {
  std::uint64_t active = 0;
  {
    const std::lock_guard lock(source_->status_mutex_);
    if (!source_->live_) return std::nullopt;
    active = source_->active_run_;
  }
  if (run_ && *run_ != active) return std::nullopt;
  const std::lock_guard lock(source_->slot_mutex_);
  if (!source_->slot_ || source_->slot_->run_generation != active) return std::nullopt;
  return source_->slot_;
}

std::uint8_t RuntimeStatusHandle::active_run_flag() const {
  const std::lock_guard lock(source_->status_mutex_);
  if (run_ && *run_ != source_->active_run_) return 0;
  return source_->active_flag_;
}

bool RuntimeStatusHandle::completion_requests_settled(std::uint64_t run_generation, std::uint64_t slot_key,
                                                      std::uint64_t sequence) const {
  const std::lock_guard status(source_->status_mutex_);
  if (!source_->live_ || source_->active_run_ != run_generation) return false;
  const std::lock_guard lock(source_->slot_mutex_);
  const auto& slot = source_->slot_;
  return slot && same_instance(*slot, run_generation, slot_key) && !slot->closed && slot->served == slot->requested &&
         slot->served >= sequence;
}

bool RuntimeStatusHandle::start_completion_slot(std::uint64_t run_generation, std::uint64_t slot_key,
                                                std::optional<std::uint64_t> basis) {
  const std::lock_guard lock(source_->slot_mutex_);
  auto& slot = source_->slot_;
  if (!slot || slot->closed || !same_instance(*slot, run_generation, slot_key)) return false;
  slot->state = SlotState::started;
  slot->started_key = slot_key;
  slot->basis_present = basis.has_value();
  slot->basis = basis.value_or(0);
  slot->files = 0;
  slot->folders = 0;
  slot->counts_changed_ms.reset();
  raise(slot->revision);
  return true;
}

bool RuntimeStatusHandle::store_completion_claim(std::uint64_t run_generation, std::uint64_t slot_key,
                                                 const CompletionClaim& claim, std::uint64_t now_ms) {
  const std::lock_guard lock(source_->slot_mutex_);
  auto& slot = source_->slot_;
  if (!slot || slot->state != SlotState::started || !same_instance(*slot, run_generation, slot_key) ||
      !slot->enabled || slot->closed || slot->started_key != slot->slot_key)
    return false;
  const bool grew = claim.files > slot->files || claim.folders > slot->folders;
  slot->basis_present = true;
  slot->basis = claim.basis;
  slot->files = claim.files;
  slot->folders = claim.folders;
  raise(slot->revision);
  if ((claim.files == 0 && claim.folders == 0) || claim.hold || slot->requested != slot->served)
    slot->counts_changed_ms.reset();
  else if (grew || claim.renew || !slot->counts_changed_ms)
    slot->counts_changed_ms = now_ms;
  return true;
}

bool RuntimeStatusHandle::close_completion_slot(std::uint64_t run_generation, std::uint64_t slot_key) {
  std::shared_ptr<void> handler;
  const std::lock_guard lock(source_->slot_mutex_);
  auto& slot = source_->slot_;
  if (!slot || !same_instance(*slot, run_generation, slot_key)) return false;
  slot->closed = true;
  slot->state = SlotState::idle;
  slot->basis_present = false;
  slot->basis = 0;
  slot->files = 0;
  slot->folders = 0;
  slot->counts_changed_ms.reset();
  handler = std::move(slot->handler);
  slot->handler.reset();
  raise(slot->revision);
  return true;
}

}  // namespace velmora::app
