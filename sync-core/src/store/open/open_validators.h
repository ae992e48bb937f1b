#pragma once

// Open-time proofs owned by the engine's other stores. Each is listed in the
// open-time check order. Those marked STAND-IN do not prove anything yet:
// they refuse any store that holds rows they would have to prove, and are
// replaced by the owning store's real check when it is written.

#include <expected>

#include "store/db/open_checks.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Upload receipts and file-create bindings: the set-based proof and the
// binding check are real; the longer chains it falls back on are stand-ins.
std::expected<void, StoreError> check_upload_receipt_certificates(sql::Connection& conn);
// Native echo acknowledgements: the direct proof is real; the follow-up and
// source-identity proofs it may lean on are stand-ins answering no.
std::expected<void, StoreError> check_native_echo_ack_certificates(sql::Connection& conn);
// Every local object and journal entry holds values the engine can read, the
// chain of proofs built on them passes (those of other stores are stand-ins
// refusing any row they would have to prove), and no foreign key is broken.
// Logical failures carry no reason; the open names the stage.
std::expected<void, StoreError> validate_store_rows(sql::Connection& conn);
// The same inside an open, whose foreign-key check already ran in the same
// read transaction: its answer is taken instead of asking again.
std::expected<void, StoreError> validate_store_rows_once(sql::Connection& conn, OpenProofAnswers& answers);
// Whether any foreign key reference is broken; a failing read is {migration,
// sqlite}.
std::expected<bool, StoreError> foreign_key_violations_exist(sql::Connection& conn);
// Every echo expectation names an authority generation the root had.
std::expected<void, StoreError> validate_echo_expectation_authority(sql::Connection& conn);
// The namespace reservations are proven; the reservation history of local
// plans is a STAND-IN (fails closed) for the local object store's proof:
// nothing writes it yet, so a store holding any is refused.
std::expected<void, StoreError> validate_local_reservation_certificates(sql::Connection& conn);
// STAND-IN (fails closed) for the local conflict store's proof of its
// sources and attention records: nothing writes them yet, so a store
// holding any is refused.
std::expected<void, StoreError> validate_local_conflicts(sql::Connection& conn);
// STAND-IN (fails closed) for the local conflict retirement's proof of its
// retirements and business children: nothing writes them yet, so a store
// holding any is refused.
std::expected<void, StoreError> validate_local_conflict_retirements(sql::Connection& conn);
// Every root's operation journal holds together: attempt chains, first
// attempts, transfer checkpoints and mutation receipts. A finding is
// {migration, incompatible_schema} without a reason.
std::expected<void, StoreError> check_operation_journals(sql::Connection& conn);
// STAND-IN (fails closed) for the replacement lanes' proof of the bind
// obligations (owned with the local observation journal): nothing writes
// them yet, so a store holding any is refused.
std::expected<void, StoreError> validate_replacement_binds(sql::Connection& conn);

}  // namespace velmora::core
