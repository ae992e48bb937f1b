#pragma once

// Leasing a hydrate_range operation's next attempt for the runtime's
// hydration worker, and proving in the same write transaction that the
// operation still fits its item.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/item_state/placement.h"
#include "model/operation/identifier.h"
#include "store/hydration/demand.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The runtime's two dispatch fence values. Opaque to the store: they must be
// non-zero and are handed back unchanged.
struct DispatchFence {
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  friend bool operator==(const DispatchFence&, const DispatchFence&) = default;
};

// Present only while the item holds no content yet: what binds a download to
// the root's registration and the item's link when nothing resident can.
struct OnlineOnlyHydrationBinding {
  std::string operation_id;
  std::string item_id;
  std::string scope_id;
  std::string content_hash;
  RootTag registration_tag{};
  LinkToken link_token;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  std::uint64_t revision = 0;
  std::uint64_t size = 0;
  std::uint64_t generation = 0;  // the operation's, equal to the link's identity generation
  DispatchFence fence;
  std::uint64_t authority_generation = 0;
  StoreInstanceId store_instance_id{};

  friend bool operator==(const OnlineOnlyHydrationBinding&, const OnlineOnlyHydrationBinding&) = default;
};

struct HydrateRangeDispatch {
  SerializedPlacement placement;
  std::string item_id;
  std::string content_hash;
  std::uint64_t revision = 0;
  std::uint64_t size = 0;
  DispatchFence fence;
  std::uint64_t authority_generation = 0;
  std::optional<OnlineOnlyHydrationBinding> online_only_binding;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;

  friend bool operator==(const HydrateRangeDispatch&, const HydrateRangeDispatch&) = default;
};

// Under "BEGIN IMMEDIATE": leases the operation's next attempt and checks
// that it is an interactive callback hydration of a live, clean file
// placeholder at the planned revision and link generation, under the
// caller's authority generation; commits and returns the record. None (and
// nothing written) for a local-conflict business child or an operation the
// journal will not start now. Ranges that do not normalise are invalid
// stored data, a placement failure is passed on, and every other failure is
// invalid input; any failure rolls the lease back.
std::expected<std::optional<HydrateRangeDispatch>, StoreError> prepare_hydrate_range_dispatch(
    StateStore& store, const StoreInstanceId& store_instance_id, const RootKey& root_key,
    const OperationId& operation_id, std::int64_t now_unix_ms, DispatchFence fence,
    std::uint64_t authority_generation);

}  // namespace velmora::core
