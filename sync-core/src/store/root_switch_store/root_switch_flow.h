#pragma once

// Moving the sync root to another folder while keeping one state database.
// The current root must first have given up its authority in an orderly
// disconnect; the switch then retires its entry and appends the new folder
// as a pending registration in one revision-fenced transaction, and a later
// promotion makes it current. The store never looks at the file system
// itself: the caller's resolver inspects the chosen folder, once per
// operation and outside any transaction.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "store/root_switch_store/registry_document.h"
#include "store/root_switch_store/root_switch_error.h"
#include "store/root_switch_store/root_switch_state.h"
#include "store/db/state_store.h"

namespace velmora::core {

// What the resolver reports about the chosen folder.
struct RootSwitchTarget {
  std::string root_key;        // the key the new root will use
  std::string canonical_path;  // Windows form, kept as data
  PlatformKey directory_identity;
  std::vector<PlatformKey> ancestor_identities;  // stored and compared as given
};

// Its failure reaches the caller unchanged.
using RootSwitchTargetResolver = std::function<std::expected<RootSwitchTarget, RootSwitchStoreError>()>;

struct RootSwitchPreparation {
  RootSwitchRegistry registry;  // as read
  RootSwitchTarget target;
  std::size_t current_index = 0;  // the disconnected current entry
  std::size_t root_key_length = 0;
};

// The new root's key and the registry as written (or as read, on resume).
struct RootSwitchRecord {
  std::string root_key;
  RootSwitchRegistry registry;
};

// Re-checks an interrupted switch: the pending entry must be held under the
// bindings and the resolver must still report exactly its folder
// (`target_overlap` otherwise).
std::expected<RootSwitchRecord, RootSwitchStoreError> resume_root_switch_registration(
    StateStore& store, const RootSwitchBindings& bindings, const RootSwitchTargetResolver& resolve);

// Read-only preflight: the current root is disconnected and proven so, no
// other entry is in flight, there is room for one more, and the target
// overlaps no retained root.
std::expected<RootSwitchPreparation, RootSwitchStoreError> prepare_root_switch(
    StateStore& store, const RootSwitchBindings& bindings, const RootSwitchTargetResolver& resolve);
std::expected<void, RootSwitchStoreError> check_root_switch_target(StateStore& store,
                                                                   const RootSwitchBindings& bindings,
                                                                   const RootSwitchTargetResolver& resolve);

// The switch for a caller under the current root's own account and
// environment; the new entry inherits the retired one's bindings.
std::expected<RootSwitchRecord, RootSwitchStoreError> begin_root_switch(StateStore& store,
                                                                        const RootSwitchBindings& bindings,
                                                                        const RootSwitchTargetResolver& resolve);

// The switch after a preflight; the new entry is held under `bindings`.
std::expected<RootSwitchRecord, RootSwitchStoreError> commit_root_switch(StateStore& store,
                                                                         const RootSwitchBindings& bindings,
                                                                         const RootSwitchTargetResolver& resolve);

}  // namespace velmora::core
