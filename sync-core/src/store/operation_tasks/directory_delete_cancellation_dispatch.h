#pragma once

// The dispatch step of a folder delete's cancellation pages, as the
// reconciler runs it: one page per call, continuing the scan pass of the
// claim the previous call made, and answering with the claim this call made
// (where the pass stopped) so the next call can continue from there.

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/operation_tasks/directory_delete_cancellation_pages.h"

namespace velmora::core {

// `cancelled` children; `claim` is present when the page stopped after a
// full page of candidates, so more may follow.
struct CancellationDispatchResult {
  std::uint64_t cancelled = 0;
  std::optional<CancellationResumePosition> claim;

  friend bool operator==(const CancellationDispatchResult&, const CancellationDispatchResult&) = default;
};

using CancellationDispatchOutcome = std::variant<CancellationNotApplicable, CancellationDispatchResult>;

// Runs inside the caller's immediate transaction and never commits; the
// caller commits after an outcome and rolls back after a failure.
std::expected<CancellationDispatchOutcome, CancellationPageFailure> dispatch_directory_delete_cancellation(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id,
    const std::optional<CancellationResumePosition>& prior_claim);

}  // namespace velmora::core
