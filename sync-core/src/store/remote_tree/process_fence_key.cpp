#include "store/remote_tree/process_fence_key.h"

namespace velmora::core {

std::optional<FenceKey> FenceKeySlot::get(RandomSource& random) {
  // The key never changes once present, so readers after the first draw need
  // no lock; the acquire pairs with the release below.
  if (present_.load(std::memory_order_acquire)) return key_;
  std::lock_guard lock(draw_);
  if (!present_.load(std::memory_order_relaxed)) {
    FenceKey drawn;
    if (!random.fill(drawn.bytes)) return std::nullopt;
    key_ = drawn;
    present_.store(true, std::memory_order_release);
  }
  return key_;
}

std::optional<FenceKey> process_fence_key() {
  static FenceKeySlot slot;
  return slot.get(*os_random_source());
}

}  // namespace velmora::core
