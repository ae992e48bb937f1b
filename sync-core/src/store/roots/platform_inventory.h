#pragma once

// The platform registrations of the sync roots (`sync_root_platforms`) as
// the root-switch registry must account for them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "store/root_switch_store/registry_document.h"
#include "store/root_switch_store/root_switch_error.h"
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
// caller's digests, free of repeats, must be the digests of the rows' root
// keys in any order; without a registry there must be no rows; with one,
// every row needs an entry with its root key digest, registration tag and
// provider version. Any mismatch is `inventory_unverifiable`. Writes nothing.
std::expected<void, RootSwitchStoreError> check_platform_inventory(StateStore& store,
                                                                   std::span<const Digest32> root_key_digests);

// Every root key of the platform rows in key order, once the inventory check
// has accepted their digests.
std::expected<std::vector<std::string>, RootSwitchStoreError> list_platform_root_keys(StateStore& store);

// The registry's entries, each proven: the inventory holds; every entry is
// current or retired, its directory a folder key (else
// `retirement_unproven`); exactly one "windows" platform row carries its
// root key digest, tag and version (else `inventory_unverifiable`); and a
// current entry is the root's active authority, or carries a normal
// disconnect the authority tables prove (else `retirement_unproven`). No
// registry lists nothing.
std::expected<std::vector<RetainedRootBinding>, RootSwitchStoreError> list_registered_sync_roots(StateStore& store);

}  // namespace velmora::core
