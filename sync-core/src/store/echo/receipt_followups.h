#pragma once

// What the operation journal's start-up proof asks the echo store about a
// receipt whose echo or object moved on: whether a later upload, update or
// bind of the same file explains it. Read only; each answers yes, no or a
// store failure.

#include <expected>

#include "model/operation/identifier.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// STAND-INS (fail closed): each answers no. The start-up proof runs on the
// bare connection before a store handle exists, so it cannot ask the
// follow-up decisions (echo_followup_decision.h), which need the handle;
// the update chains and bind obligations are not built yet.
std::expected<bool, StoreError> file_create_followup_updates(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationId& operation_id);
std::expected<bool, StoreError> echo_followup_pending(sql::Connection& conn, const RootKey& root_key,
                                                      const OperationId& operation_id);
std::expected<bool, StoreError> file_update_followup_uploads(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationId& operation_id);
std::expected<bool, StoreError> settled_update_chain_head(sql::Connection& conn, const RootKey& root_key,
                                                          const OperationId& operation_id);
std::expected<bool, StoreError> check_echo_bind_obligations(sql::Connection& conn, const RootKey& root_key,
                                                            const OperationId& operation_id);

}  // namespace velmora::core
