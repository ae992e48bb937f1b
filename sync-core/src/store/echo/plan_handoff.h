#pragma once

// The hand-off of a dispatched local plan (a folder create, rename, move or
// delete) to the remote mutation operation that carries it to the service.
// The mutation's id is derived from the plan and its expected echo, so a
// dispatch that runs again finds the same hand-off instead of a second one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/operation/dispatch_failure.h"
#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"

namespace velmora::core {

// What the echo expectation of the plan says the service will send back.
struct EchoExpectationValues {
  std::string mutation_kind;  // "file_create", "folder_create", "file_update", "rename", "move", "delete"
  std::string item_kind;      // "file" or "folder"
  std::optional<std::string> item_id;
  std::optional<std::string> parent_item_id;
  std::optional<std::int64_t> revision;
  std::optional<std::string> fingerprint;
  std::optional<std::int64_t> size;
  std::optional<std::string> placement;

  friend bool operator==(const EchoExpectationValues&, const EchoExpectationValues&) = default;
};

// Lower-case hex of SHA-256 over: the 43-byte tag and one zero byte; the root
// key, the plan's operation id and the mutation kind, unprefixed; item id,
// parent item id and placement each as 0, or 1, an 8-byte big-endian length
// and the bytes; the revision as 8 big-endian bytes (0 when absent); the
// plan's 32-byte source facts digest. The item kind does not enter it.
std::string namespace_mutation_operation_id(std::string_view root_key, std::string_view plan_operation_id,
                                            const EchoExpectationValues& echo, const Digest32& source_facts_digest);

// Inside the caller's immediate transaction: a recorded hand-off is only
// verified (`replay_mismatch` when it names another generation or mutation,
// or its task disagrees) and nothing is written. Otherwise the mutation task
// is inserted with the plan's effective dependencies, the hand-off row
// written, the plan's attempt 0 completed and the mutation released when
// ready. `not_ready` for a kind that is not handed off, a missing target, a
// plan not in its first state or an older echo of the object still
// unresolved; `store` for a database failure or a refused insert. On failure
// the caller rolls back.
std::expected<std::string, DispatchFailure> hand_off_local_mutation_plan(
    StateStore& store, const RootKey& root_key, const OperationId& plan_operation_id,
    std::int64_t active_authority_generation, const EncodedPayload& plan,
    std::span<const std::string> source_event_ids, const EchoExpectationValues& echo);

// The mutation task of a hand-off: the intent, the mutation family, its own
// id as idempotency key and a hand-off payload naming the plan.
std::expected<bool, DispatchFailure> handoff_mutation_task_exists(StateStore& store, const RootKey& root_key,
                                                                  std::string_view mutation_operation_id,
                                                                  std::string_view intent,
                                                                  std::string_view plan_operation_id);

}  // namespace velmora::core
