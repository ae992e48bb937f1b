#pragma once

// The reconciler's entry to one page of a folder delete's cancellations: an
// immediate transaction around the page, and the fence that lets the next
// call continue the same scan pass when nothing was written in between.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "model/operation/local_planning_failure.h"
#include "store/db/state_store.h"
#include "store/echo/store_change_fence.h"

namespace velmora::core {

// The two values that name the reconciler's current writer.
struct ReconcilerWriterPair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// The operation is not a folder delete's cancellation plan; the empty
// transaction was committed.
struct DirectoryDeleteClaimNotApplicable {};

// The step's value (the children it cancelled) and, when it stopped after a
// full page, the fence of its claim taken on the committed state.
struct DirectoryDeleteClaimAnswer {
  std::uint64_t value = 0;
  std::optional<StoreChangeFence> fence;
};

using DirectoryDeleteClaimOutcome = std::variant<DirectoryDeleteClaimNotApplicable, DirectoryDeleteClaimAnswer>;

// Root key and operation id of 1 to 1024 bytes, else `invalid_input` before
// anything is read. The prior fence is honoured only when it names this
// operation and this writer and neither counter moved since it was taken
// (no other connection committed, this one changed no row); otherwise the
// page starts a new scan pass. Store failures carry their stage (begin,
// commit, or a read or write inside) and the database's code; refusals of
// the page are `invalid_input`. Leaves no transaction open.
std::expected<DirectoryDeleteClaimOutcome, LocalPlanningFailure> claim_directory_delete_cancellation(
    StateStore& store, std::string_view root_key, std::string_view operation_id,
    const std::optional<StoreChangeFence>& prior_fence, const ReconcilerWriterPair& writer);

}  // namespace velmora::core
