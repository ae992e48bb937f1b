#pragma once

// The state one upload shares between its pipeline, the body stream of the
// request that sends a part and the sealing and confirmation steps: the
// protected reader, the exact-prefix digest of the parts sealed so far, and
// whether a writer is reading or the source has failed for good.

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "model/digest.h"
#include "model/item_state/content_checksum.h"
#include "stable_snapshot/protected_source.h"
#include "stable_snapshot/snapshot_hook.h"

namespace velmora::windows {

struct SealedSourceState {
  explicit SealedSourceState(ProtectedReader source_reader) : reader(std::move(source_reader)) {}

  core::ContentDigestAccumulator prefix;
  std::uint64_t sealed_offset = 0;
  ProtectedReader reader;
  std::optional<core::Digest32> attempt_binding;
  bool writer_armed = false;
  bool failed = false;

  std::mutex mutex;
  // Set when a holder of the lock ended by an exception: what it left
  // half-done is never used again.
  bool poisoned = false;
};

// Holds the state's lock; leaving by an exception poisons the state.
class SealedStateLock {
 public:
  explicit SealedStateLock(SealedSourceState& state)
      : state_(state), lock_(state.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~SealedStateLock() {
    if (std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
  }
  SealedStateLock(const SealedStateLock&) = delete;
  SealedStateLock& operator=(const SealedStateLock&) = delete;

  SealedSourceState* operator->() const { return &state_; }
  SealedSourceState& operator*() const { return state_; }
  void unlock() { lock_.unlock(); }

 private:
  SealedSourceState& state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// The first failure the upload's reader recorded; nothing when none was, or
// when the state is poisoned.
std::optional<SnapshotEvent> read_first_snapshot_failure(SealedSourceState& state);

}  // namespace velmora::windows
