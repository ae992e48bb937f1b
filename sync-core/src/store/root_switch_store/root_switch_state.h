#pragma once

// What the registry says about the roots as a whole: which root is in force,
// whether a registration or a switch is half done, and whether the caller's
// account and environment may start a switch. Read-only; each runs on the
// store's connection without a transaction of its own.

#include <cstdint>
#include <expected>
#include <optional>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/root_switch_store/registry_document.h"
#include "store/root_switch_store/root_switch_error.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The account and service-environment bindings a root is held under; they
// are compared byte for byte, account first.
struct RootSwitchBindings {
  Digest32 account{};
  Digest32 environment{};

  friend bool operator==(const RootSwitchBindings&, const RootSwitchBindings&) = default;
};

// Whether `entry` is held under `bindings`.
bool held_under(const RetainedRootBinding& entry, const RootSwitchBindings& bindings) noexcept;

struct RootSwitchState {
  enum class Kind : std::uint8_t {
    absent,                       // no registry
    settled,                      // one current root, nothing pending
    first_registration_pending,   // the only entry waits to be promoted
    switch_registration_pending,  // one pending entry beside retired ones
    unsettled,                    // a retirement or disconnect half done, or no clear root
  };
  Kind kind = Kind::absent;
  // The current entry when settled, the pending one in the two pending kinds.
  std::optional<RetainedRootBinding> binding;
};

// The rows of `sync_root_platforms` must be the registry's roots (digests of
// their keys, tags and versions); more than 64 rows is `registry_capacity`.
std::expected<void, RootSwitchStoreError> verify_platform_root_inventory(StateStore& store);

// The inventory check, then the registry classified.
std::expected<RootSwitchState, RootSwitchStoreError> read_root_switch_state(StateStore& store);

// Switch registration pending: whether the pending entry is held under the
// bindings. Settled: whether the current root's normal disconnect is proven
// (the bindings are not compared). Any other state: false.
std::expected<bool, RootSwitchStoreError> check_root_switch_binding(StateStore& store,
                                                                    const RootSwitchBindings& bindings);

// Settled: the current root is held under the bindings and its normal
// disconnect is proven. Switch registration pending: the pending entry is
// held under the bindings. Any other state: false.
std::expected<bool, RootSwitchStoreError> root_switch_admissible(StateStore& store,
                                                                 const RootSwitchBindings& bindings);

// Whether the root's pending registration under `tag` is the only live entry
// and every other platform row belongs to a retired root.
std::expected<bool, RootSwitchStoreError> registration_pending_is_exclusive(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const RootTag& tag);

// The stored registry must still be `expected` (otherwise `registry_stale`)
// and a switch registration must be pending (otherwise
// `retirement_unproven`).
std::expected<void, RootSwitchStoreError> confirm_root_switch_registration(StateStore& store,
                                                                           const RootSwitchRegistry& expected);

// Proves, before the database is copied into a report, that it belongs to
// the root under these bindings. A schema or registry failure is returned as
// it is; every other refusal is {open, incompatible_schema}.
std::expected<void, StoreError> verify_owned_root_for_snapshot(StateStore& store, const RootKey& root_key,
                                                               const RootSwitchBindings& bindings);

}  // namespace velmora::core
