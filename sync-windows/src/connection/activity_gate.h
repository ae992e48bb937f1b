#pragma once

// Native work on a connected root outside the callback path enters the
// connection's activity gate first and leaves it when done. A disconnect
// closes the gate only while nobody is inside, so a root is never
// disconnected under running work, and nothing enters a closed gate.

#include <cstdint>
#include <memory>
#include <mutex>

namespace velmora::windows {

class ActivityGate : public std::enable_shared_from_this<ActivityGate> {
 public:
  static std::shared_ptr<ActivityGate> create();

  // A counted reference for the new holder; nothing when the gate is closed
  // or holds as many holders as it can count.
  std::shared_ptr<ActivityGate> try_enter();
  // Never counts below zero.
  void leave();
  bool is_open() const;
  // Closes the gate when nobody holds it; false (and still open) otherwise.
  bool close_if_idle();

 private:
  ActivityGate() = default;

  mutable std::mutex mutex_;
  std::uint64_t holders_ = 0;
  bool closed_ = false;
};

}  // namespace velmora::windows
