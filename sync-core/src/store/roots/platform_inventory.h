#pragma once

// The platform registrations of the sync roots (`sync_root_platforms`) as
// the root-switch registry must account for them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "digest.h"
#include "item_state/identity.h"
#include "root_switch_store/root_switch_error.h"
#include "store/db/state_store.h"

namespace velmora::core {

// More platform rows than this cannot all be in a registry.
inline constexpr std::size_t max_platform_root_rows = 64;

struct RegisteredSyncRoot {
  std::string root_key;
  std::string platform;  // "windows" or "macos"
  RootTag registration_tag{};
  std::uint32_t provider_registration_version = 0;

  friend bool operator==(const RegisteredSyncRoot&, const RegisteredSyncRoot&) = default;
};

// Every platform row in ascending key order; a 65th row is
// `registry_capacity`. A row whose tag or version does not read is a
// database failure (the schema's checks make it a damaged file).
std::expected<std::vector<RegisteredSyncRoot>, RootSwitchStoreError> read_platform_root_rows(StateStore& store);

// Whether the platform rows and the registry describe the same roots: the
// rows' root key digests, in key order, must be `root_key_digests`; without a
// registry there must be no rows; with one, every row needs an entry with its
// root key digest, registration tag and provider version. Any mismatch is
// `inventory_unverifiable`. Writes nothing.
std::expected<void, RootSwitchStoreError> check_platform_inventory(StateStore& store,
                                                                   std::span<const Digest32> root_key_digests);

// The platform rows of the registered roots, after the root-switch state has
// been read (its failure is returned).
std::expected<std::vector<RegisteredSyncRoot>, RootSwitchStoreError> list_registered_sync_roots(StateStore& store);

}  // namespace velmora::core
