#pragma once

// What the operation journal's start-up proof asks the local object store
// about an upload receipt: whether a replacement upload of a created file,
// or the completed upload of the object, explains it. Read only.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// STAND-INS (fail closed): each answers no until the object store's
// replacement and completion chains are built.
std::expected<bool, StoreError> verify_create_echo_replacement_uploads(sql::Connection& conn,
                                                                       const RootKey& root_key,
                                                                       const OperationId& operation_id);
std::expected<bool, StoreError> verify_completed_upload(sql::Connection& conn, const RootKey& root_key,
                                                        const OperationId& operation_id);

}  // namespace velmora::core
