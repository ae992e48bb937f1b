#pragma once

// The reconciler's own entries to the store transactions of local planning:
// each lends the reconciler's store and its configured root (refusing while
// no root is configured) to one store entry, and reports a failure by its
// word.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "model/operation/dispatch_failure.h"
#include "model/operation/local_planning_failure.h"
#include "reconciler/reconciler.h"
#include "store/attempts/directory_delete_claim_entry.h"
#include "store/attempts/observed_delete_pass_entries.h"
#include "store/attempts/preservation_outcome_route.h"
#include "store/echo/plan_dispatch.h"

namespace velmora::core {

// No sync root is configured yet: "reconcile_root_not_configured".
struct RootNotConfigured {};

template <class Failure>
using RootEntryFailure = std::variant<RootNotConfigured, Failure>;

std::string_view word(const RootEntryFailure<LocalPlanningFailure>& failure) noexcept;
std::string_view word(const RootEntryFailure<DispatchFailure>& failure) noexcept;

std::expected<DirectoryDeleteClaimOutcome, RootEntryFailure<LocalPlanningFailure>> claim_directory_delete_cancellation(
    Reconciler& reconciler, std::string_view operation_id, const std::optional<StoreChangeFence>& prior_fence,
    const ReconcilerWriterPair& writer);

std::expected<DispatchedMutation, RootEntryFailure<DispatchFailure>> dispatch_local_mutation_plan(
    Reconciler& reconciler, std::string_view operation_id);

// The batch is recorded under the scan `scan_identity` of the configured root.
std::expected<bool, RootEntryFailure<LocalPlanningFailure>> record_observed_deletes(
    Reconciler& reconciler, const std::array<std::uint8_t, 32>& scan_identity, const ObservedDeleteBatch& batch);

std::expected<ObservedDeletePass, RootEntryFailure<LocalPlanningFailure>> begin_observed_delete_pass(
    Reconciler& reconciler, std::int64_t authority_generation);

// A pass begun for another root than the configured one is `invalid_input`.
std::expected<ObservedDeletePassCommit, RootEntryFailure<LocalPlanningFailure>> commit_observed_delete_pass(
    Reconciler& reconciler, ObservedDeletePass pass);

// Needs no configured root; the run binding is the reconciler's instance
// token.
std::expected<PreservationOutcomeReport, PreservationOutcomeError> route_preservation_work_outcome(
    Reconciler& reconciler, const PreservationWorkOutcome& outcome);

}  // namespace velmora::core
