#pragma once

// The engine's port for confirming that a recorded item is gone, served by
// the held sync root: only a fully proven walk confirms a delete.

#include <cstdint>

#include "model/item_state/identity.h"
#include "scanner_identity/recorded_chain.h"

namespace velmora::app {

class DeleteConfirmationPort {
 public:
  virtual ~DeleteConfirmationPort() = default;
  virtual windows::DeleteVerdict confirm_delete(const core::PlatformKey& root_key,
                                                const windows::RecordedChain& chain) = 0;
};

class RootAnchorDeleteConfirmation final : public DeleteConfirmationPort {
 public:
  explicit RootAnchorDeleteConfirmation(const windows::RootAnchor& anchor) : anchor_(anchor) {}
  windows::DeleteVerdict confirm_delete(const core::PlatformKey& root_key,
                                        const windows::RecordedChain& chain) override {
    return windows::confirm_delete(anchor_, root_key, chain);
  }

 private:
  const windows::RootAnchor& anchor_;
};

}  // namespace velmora::app
