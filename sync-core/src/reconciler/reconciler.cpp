#include "reconciler/reconciler.h"

#include <memory>
#include <utility>

#include "store/echo/same_content_claims.h"

namespace velmora::core {

std::expected<Reconciler, StoreError> Reconciler::open(StateStore store) {
  StoreInstanceId id{};
  if (auto drawn = store.random().fill(id); !drawn)
    return std::unexpected(StoreError::unavailable("store instance id: " + drawn.error().detail));
  return Reconciler(std::move(store), id);
}

Reconciler::Reconciler(StateStore store, const StoreInstanceId& store_instance_id)
    : store_(std::move(store)),
      store_instance_id_(store_instance_id),
      held_objects_(std::make_shared<SameContentClaimRegistry>()) {}

void Reconciler::note_scan_state(const std::optional<ScanState>& state) {
  if (scan_state_ != state) discard_scan_cache();
  scan_state_ = state;
}

void Reconciler::notify_state_changed() noexcept {
  if (ack_claims_.empty()) return;
  ack_claims_.clear();
  store_.change_counter()->increment();
}

}  // namespace velmora::core
