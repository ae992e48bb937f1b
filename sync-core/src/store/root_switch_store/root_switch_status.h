#pragma once

// The root-switch status as start-up and the account-root service see it:
// no store file at all, or the state of the registry in an existing one.
// Start-up reports it under one word; the callers that act for one root ask
// whether the status concerns that root and which folder a half-done
// registration left behind.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/root_switch_store/registry_document.h"
#include "store/root_switch_store/root_switch_error.h"
#include "store/root_switch_store/root_switch_state.h"

namespace velmora::core {

struct RootSwitchStatus {
  bool store_exists = false;
  RootSwitchState state;  // meaningful when the store exists
};

// "no_canonical_store" without a store; otherwise, by state:
// "unregistered" (no registry), "current_binding" (settled),
// "registration_incomplete" (the first registration waits to be promoted),
// "recover_completed_retirement" (the old root is retired and the new one's
// registration must be resumed) and "retirement_unproven" (unsettled).
std::string_view root_switch_status_word(const RootSwitchStatus& status) noexcept;

// Whether the status may belong to `root_key`: without a store or a registry
// it may belong to any root; a status carrying a binding belongs to the root
// whose key digest it names; an unsettled registry belongs to none.
bool root_record_matches_key(const RootSwitchStatus& status, const RootKey& root_key);

// The folder a pending registration was recorded for, to resume it with.
struct RetainedRootFolder {
  std::string canonical_path;
  std::vector<PlatformKey> ancestor_identities;
  PlatformKey directory_identity;

  friend bool operator==(const RetainedRootFolder&, const RetainedRootFolder&) = default;
};

// Nothing to resume without a store, without a registry, or for a settled
// root. A pending registration (first or after a switch) gives its folder
// when its entry names `root_key` under these bindings; every other case,
// an unsettled registry included, is `retirement_unproven`.
std::expected<std::optional<RetainedRootFolder>, RootSwitchErrorKind> retained_binding_for_root(
    const RootSwitchStatus& status, const RootKey& root_key, const RootSwitchBindings& bindings);

// `bindings` with `entry` added at its end.
std::vector<RetainedRootBinding> append_retained_binding(std::vector<RetainedRootBinding> bindings,
                                                         RetainedRootBinding entry);

}  // namespace velmora::core
