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

// STAND-IN (fails closed), echo and content snapshot store: answers no. No built
// answer follows a file creation's echo through its later updates the way
// this question asks; the creation's full follow-up decision
// (file_create_followup_pending) asks more than the proof may lean on.
std::expected<bool, StoreError> file_create_followup_updates(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationId& operation_id);

// The echo store's own answers (echo_followup_decision.h,
// echo_bind_followups.h, settled_update_chain.h), asked on the bare
// connection lent to a store handle for the question; their failures pass
// through as they are.
std::expected<bool, StoreError> echo_followup_pending(sql::Connection& conn, const RootKey& root_key,
                                                      const OperationId& operation_id);
std::expected<bool, StoreError> file_update_followup_uploads(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationId& operation_id);
std::expected<bool, StoreError> settled_update_chain_head(sql::Connection& conn, const RootKey& root_key,
                                                          const OperationId& operation_id);
std::expected<bool, StoreError> check_echo_bind_obligations(sql::Connection& conn, const RootKey& root_key,
                                                            const OperationId& operation_id);

}  // namespace velmora::core
