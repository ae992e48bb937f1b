#pragma once

// A remote-apply step's place in the connection's activity gate, left on
// every way out of the step (or, for a worker, when the worker ends).

#include <memory>
#include <utility>

#include "connection/activity_gate.h"

namespace velmora::windows {

class GateHold {
 public:
  GateHold() = default;
  // Enters `gate`; an empty hold when the gate is closed.
  static GateHold enter(ActivityGate& gate) { return GateHold(gate.try_enter()); }
  explicit GateHold(std::shared_ptr<ActivityGate> entered) : gate_(std::move(entered)) {}
  GateHold(GateHold&& other) noexcept : gate_(std::move(other.gate_)) {}
  GateHold& operator=(GateHold&& other) noexcept {
    if (this != &other) {
      leave();
      gate_ = std::move(other.gate_);
    }
    return *this;
  }
  ~GateHold() { leave(); }
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  void leave() {
    if (gate_) std::exchange(gate_, nullptr)->leave();
  }
  std::shared_ptr<ActivityGate> gate_;
};

}  // namespace velmora::windows
