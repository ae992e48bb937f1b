#pragma once

// Whether a replaced dirty file has a completed, accepted rename whose
// successor kept the same remote base. Stand-in until the remote tree's
// rename proposal records exist: answers no, reading nothing.

#include <cstdint>
#include <expected>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// `upload_form` selects the form asked when an upload carried the content.
std::expected<bool, StoreError> renamed_replacement_base_match(StateStore& store, const RootKey& root_key,
                                                               const PlatformKey& platform_key,
                                                               std::int64_t creation_evidence, bool upload_form);

}  // namespace velmora::core
