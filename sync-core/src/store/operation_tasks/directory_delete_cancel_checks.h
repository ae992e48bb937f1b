#pragma once

// Proofs that an operation was cancelled by a directory delete rather than
// failed: a cancellation task (a `DirectoryDeleteCancellationV1` payload)
// lists the cancelled operation as a child, the cancelled attempt 0 carries
// the "directory_delete_cancelled" category and never ran, and the
// cancellation's own attempt 0 "succeeded" without running (finished at 0).
// All read only, inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The predecessor was cancelled, with no hand-off, as a child of a folder
// delete planned in `authority_generation` (still the root's active one),
// and the object is present and has since left the deleted folder. A failed
// read is {load, sqlite}.
std::expected<bool, StoreError> directory_delete_cancelled_predecessor(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& predecessor_operation_id,
                                                                       const LocalObjectId& local_object_id,
                                                                       std::int64_t authority_generation);

// The source plan was cancelled at its terminal sequence by a folder delete of
// its authority generation, directly or through its hand-off: the first
// cancellation child naming it must carry the ancestry digest of the deleted
// folder's key, and the cancelled operation must be untouched. Failures are
// {migration, sqlite} (a parent task or folder row that has gone included)
// and {migration, incompatible_schema} for a payload that does not read or a
// terminal sequence beyond the store's integers.
std::expected<bool, StoreError> check_directory_delete_cancelled_source(sql::Connection& conn, const RootKey& root_key,
                                                                        const OperationId& source_operation_id,
                                                                        const EncodedPayload& source_plan);

// The cancelled child is an upload that followed a namespace change which
// had settled (echoed at the follow-up's revision, handed off, the hand-off
// target succeeded, its entries settled) and whose only attempt is the
// untouched cancelled one. Any mismatch is false; failures are {migration,
// sqlite}, and {migration, incompatible_schema} for an echoed revision beyond
// the store's integers.
std::expected<bool, StoreError> namespace_followup_upload_cancelled(StateStore& store, const RootKey& root_key,
                                                                    std::int64_t authority_generation,
                                                                    const DirectoryDeleteCancelledChildV1& child);

// The cancelled child is the follow-up upload the page says: its task
// carries this object, sequence and follow-up, the namespace change it
// follows came back at the follow-up's revision in this generation and was
// handed off to the follow-up's target, and the upload's only attempt is the
// untouched one the folder delete cancelled. Failures as above.
std::expected<bool, StoreError> cancelled_child_followup_matches(sql::Connection& conn, const RootKey& root_key,
                                                                 std::int64_t authority_generation,
                                                                 const DirectoryDeleteCancelledChildV1& child);

// The digest a cancelled child carries of its way down from the deleted
// folder (key `folder_platform_key`) to its own object: the folder delete,
// its sequence, the child, its sequence, the key and the witness entries.
Digest32 cancelled_child_ancestry_digest(std::string_view parent_source_operation_id, std::uint64_t parent_sequence,
                                         const DirectoryDeleteCancelledChildV1& child,
                                         std::span<const std::uint8_t> folder_platform_key);

// Nothing of operation ?2 (root ?1) beyond its attempt 0: no other attempt,
// no mutation receipt, no transfer checkpoint. A condition text to append.
inline constexpr sql::ConstText only_first_attempt_of_operation =
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=?1 AND other.operation_id=?2"
    " AND other.attempt_number<>0)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=?1"
    " AND receipt.operation_id=?2)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=?1"
    " AND checkpoint.operation_id=?2)";

// The object id as the cancellation payload stores it: a JSON array of its 32
// bytes in decimal, no spaces.
std::string local_object_id_json(const LocalObjectId& local_object_id);

}  // namespace velmora::core
