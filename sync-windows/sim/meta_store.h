#pragma once

// The per-volume sidecar of the simulated machine (see meta_store.cpp).

#include "sim/state.h"

namespace velmora::winsim {

// Writes the sidecar of every volume, replacing the old ones; false when the
// root is gone or a write failed.
bool save_meta(const State& s);
// Reads the sidecars under `s.root`: the volumes, their counters, the facts
// of their items (kept aside until an item is met again by inode and birth
// time) and the sync-root registrations. False on a sidecar it cannot read.
bool load_meta(State& s);

}  // namespace velmora::winsim
