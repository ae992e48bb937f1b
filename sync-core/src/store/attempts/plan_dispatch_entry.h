#pragma once

// The reconciler's entry to the dispatch of a local mutation plan: one
// immediate transaction around it, committed only when the dispatch
// succeeded.

#include <expected>
#include <optional>
#include <string_view>

#include "model/operation/dispatch_failure.h"
#include "store/db/state_store.h"
#include "store/echo/plan_dispatch.h"

namespace velmora::core {

// The root key and operation id must each be 1 to 1024 bytes (non-blank for
// the id), and a dispatch context, when given, must name the same operation;
// otherwise `invalid_input` before any transaction. A failed BEGIN or COMMIT
// is `store`; a failed dispatch is rolled back and its word returned.
std::expected<DispatchedMutation, DispatchFailure> dispatch_local_mutation_plan_in_transaction(
    StateStore& store, std::string_view root_key, std::string_view operation_id,
    std::optional<std::string_view> context_operation_id = std::nullopt);

}  // namespace velmora::core
