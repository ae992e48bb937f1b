#pragma once

// Questions about the chain of files that replaced one another in place
// (an editor's save-by-swap), asked when an upload cancelled by a newer save
// is to be accounted for by what came after it. Each is one read inside the
// caller's transaction; nothing is written.

#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// The file update's single completed bind obligation holds end to end (bind,
// both objects, echo, reconciled receipt, stable MD5 snapshot, settled
// journal entry, succeeded upload, authority and registration, link, tree
// item and runtime state all agree), its old object lies in the replacement
// lineage of its new object, and so does `predecessor` at a depth of 1 to 16
// (the new object itself never counts). A failed read is {load, sqlite}.
std::expected<bool, StoreError> completed_bind_covers_lineage(sql::Connection& conn, std::string_view root_key,
                                                              std::string_view file_update_operation_id,
                                                              const LocalObjectId& predecessor);

// `successor` carries `predecessor`'s base over unchanged (revision, content
// version, size, fingerprint; two NULLs equal) and nothing has happened to it
// yet: no planned or blocked journal entry, no stable snapshot, no echo and
// no pre-operation proposal. A failed read is {load, sqlite}.
std::expected<bool, StoreError> successor_is_untouched_copy(sql::Connection& conn, std::string_view root_key,
                                                            const LocalObjectId& predecessor,
                                                            const LocalObjectId& successor);

}  // namespace velmora::core
