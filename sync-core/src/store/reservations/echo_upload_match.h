#pragma once

// Whether a file update is the upload that its echo's local object lineage
// currently resolves to.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Asked by the operation's id with no admissions: its first attempt was
// cancelled by a newer save before it stored anything. A bind classification
// trusts a "superseded" snapshot only for such an upload. No echo is a no; a
// failed read is {load, sqlite}.
std::expected<bool, StoreError> echo_object_upload_matches(StateStore& store, const RootKey& root_key,
                                                           std::string_view operation_id);

}  // namespace velmora::core
