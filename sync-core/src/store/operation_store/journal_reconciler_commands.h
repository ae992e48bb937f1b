#pragma once

// The reconciler's whole traffic with the operation journal: ten commands,
// each run in one transaction of its own, so a command is written whole or
// not at all.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "model/operation/definition.h"
#include "model/operation/identifier.h"
#include "store/operation_store/journal_attempt_outcome.h"
#include "store/operation_store/journal_insert.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace journal_command {

// Writes the batch (at most 512) under the plan id.
struct InsertOperations {
  std::string plan_id;
  std::vector<OperationDefinition> definitions;
};
// The same for the operations of a stored task plan.
struct InsertPlannedOperations {
  std::string plan_id;
  std::vector<OperationDefinition> definitions;
};
// What `InsertPlannedOperations` would say of the definitions already
// stored, without writing anything.
struct VerifyPlannedOperations {
  std::string plan_id;
  std::vector<OperationDefinition> definitions;
};
// The plan's task table is well formed and its remote-apply edges, with the
// stored dependencies, make no cycle.
struct ValidatePlanProjection {
  std::string plan_id;
};
// Stores the remote-apply edges of the plan's tasks that are operations.
struct LinkRemoteApplyDependencies {
  std::string plan_id;
};
struct ReleaseOperation {
  OperationId operation_id;
};
struct StartAttempt {
  OperationId operation_id;
  std::int64_t expected_lease_generation = 0;
  std::int64_t started_unix_ms = 0;
};
struct CommitOutcome {
  OperationId operation_id;
  AttemptOutcomeRecord outcome;
};
// Cancels the queued work of a capability that was switched off.
struct DisableCapability {
  std::uint8_t capability = 0;
};
// Cancels a hydration whose platform callback was lost.
struct CancelLostCallback {
  OperationId operation_id;
  std::int64_t finished_unix_ms = 0;
};

}  // namespace journal_command

using JournalCommand =
    std::variant<journal_command::InsertOperations, journal_command::InsertPlannedOperations,
                 journal_command::VerifyPlannedOperations, journal_command::ValidatePlanProjection,
                 journal_command::LinkRemoteApplyDependencies, journal_command::ReleaseOperation,
                 journal_command::StartAttempt, journal_command::CommitOutcome, journal_command::DisableCapability,
                 journal_command::CancelLostCallback>;

struct OperationReleased {
  friend bool operator==(const OperationReleased&, const OperationReleased&) = default;
};
struct AttemptStarted {
  friend bool operator==(const AttemptStarted&, const AttemptStarted&) = default;
};
// Attempt rows a cancelling command changed.
struct AttemptsChanged {
  std::int64_t count = 0;
  friend bool operator==(const AttemptsChanged&, const AttemptsChanged&) = default;
};

using JournalCommandResult =
    std::variant<InsertOutcome, OperationReleased, AttemptStarted, AttemptOutcomeAnswer, AttemptsChanged>;

// The intents whose queued attempts a disabled capability cancels; none for
// a code that names no capability of the journal.
std::vector<OperationIntent> capability_intents(std::uint8_t capability);

// Runs the command in one transaction: committed when it succeeds (a failed
// COMMIT replaces its answer by "sqlite" at "commit"), rolled back on every
// refusal. The root key's registration was checked by the caller.
std::expected<JournalCommandResult, StoreError> apply_journal_command(StateStore& store, const RootKey& root_key,
                                                                      JournalCommand command);

}  // namespace velmora::core
