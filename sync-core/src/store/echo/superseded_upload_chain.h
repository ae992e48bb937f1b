#pragma once

// Whether an upload the user's next save cancelled before it stored
// anything is fully accounted for by what came after it, so that its
// unanswered echo expectation need not be waited for. Read only, inside the
// caller's transaction.

#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// True when a namespace follow-up upload was superseded before storage, when
// a later echoed update of the same object continues the cancelled one (every
// echo between them untouched, itself superseded before storage, or settled),
// when the same observation was planned again and that later upload's echo
// settled, when a later save of the file settled the content on the same
// base (its upload still bound to what it sent), or when the file was
// replaced in place until a replacing file's completed bind carried the
// cancelled save's base forward. A failed statement is {load, sqlite}; an
// unreadable stored payload, or a failure of the lineage, retry and binding
// checks, is {load, invalid_stored_data}; the receipt and bind checks pass
// their failures on.
std::expected<bool, StoreError> resolve_superseded_upload_chain(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id);

}  // namespace velmora::core
