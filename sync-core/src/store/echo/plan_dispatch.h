#pragma once

// Dispatch of a local mutation plan: before the remote mutation a plan stands
// for may be sent, the whole plan is checked again against the store, the
// echo the service will send back is recorded, and the plan is handed off to
// its remote mutation operation. A dispatch that runs again after a restart
// finds the hand-off and returns it unchanged.

#include <expected>
#include <string>

#include "model/digest.h"
#include "model/operation/dispatch_failure.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"

namespace velmora::core {

struct DispatchedMutation {
  std::string mutation_operation_id;
  Digest32 client_mutation_id{};  // the id the mutation is sent under and its echo recognised by

  friend bool operator==(const DispatchedMutation&, const DispatchedMutation&) = default;
};

// Runs inside the caller's immediate transaction, which the caller commits on
// success and rolls back on failure: every failure leaves writes behind that
// only the rollback removes. A plan whose facts the store no longer bears
// out is `not_ready`; an attempt in an unexpected state `invalid_input`; a
// recorded hand-off or expectation that differs from the plan
// `replay_mismatch`; an expectation of another authority generation
// `reconciling`; a client mutation id already in use `duplicate_id`; a
// failing statement `store`. Only folder creates, renames, moves and deletes
// are handed off: a file create or content update that passes every check
// still answers `not_ready`.
std::expected<DispatchedMutation, DispatchFailure> dispatch_local_mutation_plan(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                const OperationId& operation_id);

}  // namespace velmora::core
