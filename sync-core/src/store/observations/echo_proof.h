#pragma once

// The SQL condition that proves a local rename or move came back as the
// system's own planned, handed-off mutation, spliced into larger statements
// over an alias of `mutation_echo_expectations`.

#include <expected>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// `target_succeeded`: the proving mutation's latest attempt must have
// succeeded (otherwise an in-progress attempt is accepted). `pending_variant`:
// the echo and its journal event are still in flight (echo "pending", event
// "planned") instead of settled. The result is a parenthesised condition
// that is always 0 or 1, never NULL, so it may also be spliced under NOT. The
// alias must be a plain SQL identifier.
std::string echo_proof_predicate_sql(std::string_view alias, bool target_succeeded, bool pending_variant);

// Whether the plan's rename or move came back, settled, as its own hand-off
// child's mutation: the proof above over the plan's echo expectation, with
// the child still in flight or, with `target_finished`, succeeded. Read only,
// inside the caller's transaction; a failed read is {load, sqlite}.
std::expected<bool, StoreError> check_upload_source_identity(StateStore& store, const RootKey& root_key,
                                                             const OperationId& plan_operation_id,
                                                             bool target_finished);

// Whether an unanswered rename or move echo is the echo of a namespace
// mutation really under way (planned, handed off, attempted, in flight) and
// contradicted by nothing: the proof in its unanswered form, the mutation
// not yet required to have succeeded. A failed read is {load, sqlite}.
std::expected<bool, StoreError> pending_namespace_echo_in_flight(StateStore& store, const RootKey& root_key,
                                                                 std::string_view operation_id);

}  // namespace velmora::core
