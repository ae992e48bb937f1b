#pragma once

// Whether a replaced dirty file was renamed away to a temporary name by an
// accepted, completed rename just before its successor took its place, with
// nothing else unaccounted in between: the editor's save that keeps the
// remote base. Read-only, inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The replaced object of that identity, or none. `open_plan` is handed to
// the certification of the object's echoes and admits a terminal
// observation still planned into, or pending for, what they account for.
// A successor that did not keep the base is not proven (none).
//
// Failures: the first read's database failure is {load, sqlite}; the
// certification's and the rename proof's pass on.
std::expected<std::optional<LocalObjectId>, StoreError> find_renamed_replacement_base(
    StateStore& store, const RootKey& root_key, const PlatformKey& platform_key, std::int64_t creation_evidence,
    bool open_plan);

// The same question answered yes or no.
std::expected<bool, StoreError> renamed_replacement_base_match(StateStore& store, const RootKey& root_key,
                                                               const PlatformKey& platform_key,
                                                               std::int64_t creation_evidence, bool open_plan);

}  // namespace velmora::core
