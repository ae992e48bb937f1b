#pragma once

// Whether a file update is the upload that its echo's local object lineage
// currently resolves to.

#include <expected>
#include <string_view>

#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// STAND-IN (fails closed): the lineage's upload resolution is not built yet,
// so this answers no, and callers accept only what holds without it (a bind
// classification then trusts "stable" snapshots only, never "superseded").
std::expected<bool, StoreError> echo_object_upload_matches(StateStore& store, const RootKey& root_key,
                                                           std::string_view operation_id);

}  // namespace velmora::core
