#pragma once

// The later save of a file that settled the content of an upload the user's
// newer save superseded: answered, reconciled, acknowledged natively, from a
// snapshot of the same file planned on the same base. Reads only.

#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The lowest-sequence such update within 16 sequences of the superseded
// echo, none, or {load, sqlite}.
std::expected<std::optional<std::string>, StoreError> find_later_update_echo(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const OperationId& operation_id);

}  // namespace velmora::core
