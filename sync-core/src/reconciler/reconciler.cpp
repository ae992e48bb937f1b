#include "reconciler/reconciler.h"

#include <limits>
#include <memory>
#include <utility>

#include "model/invariant.h"
#include "store/echo/same_content_claims.h"

namespace velmora::core {

std::expected<Reconciler, StoreError> Reconciler::open(StateStore store) {
  StoreInstanceId id{};
  if (auto drawn = store.random().fill(id); !drawn)
    return std::unexpected(StoreError::unavailable("store instance id: " + drawn.error().detail));
  std::array<std::uint8_t, 32> instance_token{};
  if (auto drawn = store.random().fill(instance_token); !drawn)
    return std::unexpected(StoreError::unavailable("instance token: " + drawn.error().detail));
  return Reconciler(std::move(store), id, instance_token);
}

Reconciler::Reconciler(StateStore store, const StoreInstanceId& store_instance_id,
                       const std::array<std::uint8_t, 32>& instance_token)
    : store_(std::move(store)),
      store_instance_id_(store_instance_id),
      held_objects_(std::make_shared<SameContentClaimRegistry>()),
      instance_token_(instance_token) {}

void Reconciler::discard_scan_cache() noexcept {
  ++scan_cache_epoch_;
  // 0 means "no local-only work": it is never left, and the largest value
  // wraps into it rather than reusing an epoch a turn was issued under.
  if (work_epoch_ == std::numeric_limits<std::uint64_t>::max()) work_epoch_ = 0;
  else if (work_epoch_ != 0) ++work_epoch_;
}

void Reconciler::set_configured_root(const RootKey& root_key) {
  invariant(!configured_root_ || *configured_root_ == root_key, "a reconciler serves one root for its life");
  configured_root_ = root_key;
}

void Reconciler::set_preservation_work_scope(const std::optional<PreservationWorkScope>& scope) {
  if (scope == work_scope_) return;
  discard_scan_cache();
  work_scope_ = scope;
}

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
