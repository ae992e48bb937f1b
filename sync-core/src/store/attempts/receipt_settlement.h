#pragma once

// Settling a mutation receipt once the mutation's echo is known: the receipt
// becomes reconciled at the echo's revision, the local object and the item's
// runtime state take the echoed base, and the journal entries planned for
// the change are settled.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Inside the caller's transaction; every failure is a "write" store failure
// and the caller rolls back. `echo_operation_id` names the echo expectation
// and journal entries, `receipt_operation_id` the receipt. The new base: a
// rename or move keeps the object's complete content base at the new
// revision; otherwise a known receipt content version with the tree item's
// hash (not for a file create, not from a tombstone) gives the tree's
// content; otherwise the base is cleared. The runtime always applies the
// echo's revision. Entries of an unlinked file create stay planned: their
// upload settles them. Updates that match no row are not failures.
std::expected<void, StoreError> settle_receipt_after_echo(StateStore& store, const RootKey& root_key,
                                                          const OperationId& echo_operation_id,
                                                          const OperationId& receipt_operation_id,
                                                          const LocalObjectId& local_object_id,
                                                          std::string_view item_id,
                                                          std::int64_t authoritative_revision);

// For an upload whose response was recorded after its echo arrived: when the
// item already moved past the echo, the receipt is reconciled and the
// mutation completed; when it still sits exactly at the echo and nothing
// else claimed the echo, the echo is applied again. Nothing to do otherwise.
// Reads fail as "load", writes as "write"; the journal's refusals pass on.
std::expected<void, StoreError> settle_file_update_receipt(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id);

// A negative completion value is a "write" store failure before anything
// runs; otherwise the journal's completion of the reconciled mutation.
std::expected<void, StoreError> complete_reconciled_mutation_guarded(StateStore& store, const RootKey& root_key,
                                                                     std::string_view operation_id,
                                                                     std::int64_t completion_value);

// The completion value both settlement roads hand to the journal, which
// keeps it as the attempt's finish time: the attempt finished through its
// echo, not at a time of its own.
inline constexpr std::int64_t reconciled_completion_value = 0;

}  // namespace velmora::core
