#pragma once

// Reading a local mutation plan back from its task. The checks built on a
// plan each decide for themselves what a missing, foreign, invalid or
// unreadable plan means to them, so the read reports which of these it met
// rather than folding them into one answer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class StoredPlanKind : std::uint8_t {
  plan,           // a plan that passed validation
  no_task,        // no metadata task planned from local observations has this id
  other_payload,  // the task's payload is another variant
  invalid_plan,   // a plan that fails the plan rules
  undecodable,    // the stored document does not read as a task payload
};
std::string_view word(StoredPlanKind kind) noexcept;

struct StoredPlan {
  StoredPlanKind kind = StoredPlanKind::no_task;
  std::optional<EncodedPayload> plan;  // exactly when `kind` is `plan`
  std::string source_event_ids;        // the task's stored JSON array; empty without a task
};

// Reads inside the caller's transaction. Only a failing statement is an
// error: it is reported as {operation, sqlite} with the library's code.
std::expected<StoredPlan, StoreError> read_local_mutation_plan(sql::Connection& conn, const RootKey& root_key,
                                                               const OperationId& operation_id,
                                                               StoreOperation operation = StoreOperation::load);

}  // namespace velmora::core
