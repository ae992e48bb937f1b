#pragma once

// Writes of the root-switch registry and of the root authority it records:
// the one general writer, the registration of a configured root and its
// promotion, and the two ways a root gives up its write authority (for good
// before a switch, or in an orderly disconnect while it stays current).
// Every write runs under BEGIN IMMEDIATE, reads the registry again and is
// fenced by its revision: a document or request prepared from an older read
// is `registry_stale` and changes nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/root_switch_store/registry_document.h"
#include "store/root_switch_store/root_switch_error.h"
#include "store/root_switch_store/root_switch_state.h"
#include "store/db/state_store.h"

namespace velmora::core {

// Stores `next` in place of the registry. Without a stored registry the
// expected revision must be absent and `next` at revision 1; otherwise it
// must be the stored revision, `next` one above it, and `next` must keep
// every stored entry (`retained_history`). Retired entries and normal
// disconnects may not be introduced here (`retirement_unproven`): only the
// retirement requests and the switch write those.
std::expected<void, RootSwitchStoreError> write_root_switch_registry(StateStore& store,
                                                                     std::optional<std::uint64_t> expected_revision,
                                                                     const RootSwitchRegistry& next);

// The folder facts a root is registered with.
struct RootFolderFacts {
  std::string canonical_path;
  PlatformKey directory_identity;
  std::vector<PlatformKey> ancestor_identities;
};

// The first registration creates the registry with the root pending. A root
// the registry already knows must match it exactly and be current or
// pending; a normal disconnect it carries is cleared (the root is being
// configured again), otherwise nothing is written.
std::expected<void, RootSwitchStoreError> register_root_binding(StateStore& store, const RootKey& root_key,
                                                                const RootSwitchBindings& bindings,
                                                                const RootFolderFacts& folder, const RootTag& tag,
                                                                std::uint32_t provider_version);

// A pending root becomes current once the authority tables hold an active
// generation matching its entry. A current root is left as it is.
std::expected<void, RootSwitchStoreError> promote_root_registration(StateStore& store, const RootKey& root_key);

// A retirement or orderly disconnect, prepared outside the writing
// transaction and applied inside it.
struct RootRetirementRequest {
  std::string root_key;
  RetainedRootBinding binding;  // the entry as it was when prepared
  DurableRootRetirement facts;
  bool normal_disconnect = false;
};

// Reads what the request needs and writes nothing: the registry at
// `expected_revision`, the root's entry (current for a disconnect, pending
// retirement otherwise, without a disconnect record) and its active
// authority generation under the entry's facts. Generations must not be 0.
std::expected<RootRetirementRequest, RootSwitchStoreError> prepare_root_retirement_request(
    StateStore& store, const Digest32& writer_incarnation, const RootKey& root_key, std::uint64_t expected_revision,
    std::uint64_t session_generation, std::uint64_t provider_generation, bool normal_disconnect);

// A disconnect request against the registry as it stands.
std::expected<RootRetirementRequest, RootSwitchStoreError> prepare_root_disconnect_request(
    StateStore& store, const Digest32& writer_incarnation, const RootKey& root_key, std::uint64_t session_generation,
    std::uint64_t provider_generation);

// Apply a prepared request in one transaction: the entry records the facts
// (retired with its receipt, or carrying the disconnect), the root's active
// generation is given up with its recovery and preservation work, and the
// registry moves one revision on. Each accepts only its own kind of request
// and only from the writer that prepared it.
std::expected<void, RootSwitchStoreError> retire_switched_root(StateStore& store, const Digest32& writer_incarnation,
                                                               const RootRetirementRequest& request);
std::expected<void, RootSwitchStoreError> record_root_normal_disconnect(StateStore& store,
                                                                        const Digest32& writer_incarnation,
                                                                        const RootRetirementRequest& request);

}  // namespace velmora::core
