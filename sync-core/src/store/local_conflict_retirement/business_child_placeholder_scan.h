#pragma once

// Whether a retirement's business child waits for a placeholder that the
// current plan has yet to create. Reads only, inside the caller's
// transaction.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "store/local_conflict_retirement/business_child_classification.h"
#include "model/operation/definition.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A planned task that does not form an operation.
struct MalformedPlannedTask {
  std::string task_id;
  OperationDefinitionError error;
};

using BusinessChildScanError = std::variant<StoreError, MalformedPlannedTask>;

// True when a "planned" or "bound" business child of the root, whose child
// task is an unadmitted placeholder create of the current plan, classifies
// as needing attention; children are visited in key order, 32 a statement,
// and the first yes ends the scan. Without a context nothing is read and the
// answer is no. A failed read is {load, sqlite}; the plan and
// classification failures pass through.
std::expected<bool, BusinessChildScanError> scan_business_child_placeholders(
    StateStore& store, const RootKey& root_key, const std::optional<RetirementContext>& context);

}  // namespace velmora::core
