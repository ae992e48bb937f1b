#pragma once

// Start-up proof of a root's mutation receipts: a receipt whose receipt,
// attempt, echo and object states are not a combination the journal's
// writers leave directly must be explained by a known later history, and
// every receipt row must be well formed. Read only, inside the caller's
// transaction; the first finding ends the proof.

#include <expected>
#include <optional>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Receipts outside the accepted shapes, each explained or refused.
std::expected<void, StoreError> verify_unexplained_receipts(sql::Connection& conn, const RootKey& root_key);
// De-duplicated receipts whose echo or object moved on, each explained or
// refused.
std::expected<void, StoreError> verify_moved_deduplicated_receipts(sql::Connection& conn, const RootKey& root_key);
// Every receipt row holds values in their domains.
std::expected<void, StoreError> verify_receipt_rows(sql::Connection& conn, const RootKey& root_key);

// A de-duplicated (or plain) create of a new file, reconciled, whose object
// moved on only by quiet later observations; restricted to one object and
// one operation when given. With an operation, its receipt must also name
// the request its task derives.
std::expected<bool, StoreError> unlinked_create_dedup_settled(sql::Connection& conn, const RootKey& root_key,
                                                              const std::optional<LocalObjectId>& local_object_id,
                                                              const std::optional<OperationId>& operation_id);

// Whether the operation's upload receipt is explained by the upload it
// records, or by a later upload, update or bind of the same file.
std::expected<bool, StoreError> upload_receipt_explained(sql::Connection& conn, const RootKey& root_key,
                                                         const OperationId& operation_id);

}  // namespace velmora::core
