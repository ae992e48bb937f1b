#pragma once

// The facts a resident-content refresh is admitted under: the item's pending
// content at one revision, as the custody actor and the refresh selection
// see it. Passed whole to the store and consumed.

#include <cstdint>
#include <expected>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/hydration_request.h"

namespace velmora::core {

struct RefreshContentAdmission {
  std::string operation_id;
  std::string item_id;
  std::string content_fingerprint;  // the remote content hash, hexadecimal
  // Unsigned, but each must fit the signed 64-bit range.
  std::uint64_t link_identity_generation = 0;
  std::uint64_t pending_revision = 0;
  std::uint64_t content_size = 0;
  LinkToken link_token;
  std::uint64_t authority_generation = 0;
};

// Records the content version a pending refresh will download on the item's
// runtime state, while everything the admission names is still current and
// its operation may still run. A first attempt the traffic block parked
// before it started is made runnable again (its category stays). True
// (stale) when nothing matched and nothing changed.
std::expected<bool, StoreError> admit_refresh_content_version(StateStore& store, const RootKey& root_key,
                                                              const RefreshContentAdmission& admission,
                                                              std::uint64_t content_version);

// A running hydration abandoned because the item's remote metadata was
// invalidated: the item's resident ranges are forgotten, its content becomes
// online-only and its unfinished placeholder and hydration attempts are
// cancelled. The request must still match the item with its attempt
// running, and that attempt must be the only one cancelled; otherwise the
// invalid-input failure and nothing changes.
std::expected<void, StoreError> drop_residency_for_invalidated_hydration(StateStore& store, const RootKey& root_key,
                                                                        const HydrationRequest& request);

}  // namespace velmora::core
