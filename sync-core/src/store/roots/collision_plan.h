#pragma once

// The bounded collision plan: once a local scan becomes a root's active
// collision scan, its consequences (paths the scan no longer saw, the old
// plan's task tables, the final plan's placements, conflict snapshots, the
// remote projection, stale projection rows, the terminal facts) are worked
// through as a state machine on the root's `sync_roots` row. Each pass is one
// transaction touching at most 128 rows per statement and committing the
// phase and cursor with its work, so a stopped run resumes where it stopped
// and a large folder never holds the database for long.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::int64_t collision_plan_batch_rows = 128;

// The reconciler's current root identity, handed through to the sub-steps.
struct ReconcilerRootIdentity {
  bool present = false;
  std::array<std::uint64_t, 3> words{};

  friend bool operator==(const ReconcilerRootIdentity&, const ReconcilerRootIdentity&) = default;
};

// The running totals of the final projection, as kept on the plan row.
struct CollisionPlanTotals {
  std::int64_t task_count = 0;
  std::int64_t upsert_count = 0;
  std::int64_t remove_count = 0;
  std::int64_t resync_count = 0;
  std::int64_t local_count = 0;
  std::int64_t placeholder_count = 0;
  std::int64_t observed_rows = 0;
  std::int64_t task_order = 0;

  friend bool operator==(const CollisionPlanTotals&, const CollisionPlanTotals&) = default;
};

struct CollisionPlanSummary {
  std::int64_t scope_count = 0;
  std::int64_t observed_rows = 0;
  std::int64_t generation = 0;
  std::int64_t task_count = 0;
  std::int64_t upsert_count = 0;
  std::int64_t remove_count = 0;
  std::int64_t resync_count = 0;
  std::int64_t local_count = 0;
  std::int64_t placeholder_count = 0;

  friend bool operator==(const CollisionPlanSummary&, const CollisionPlanSummary&) = default;
};

// The pending plan as stored (one reader; values are checked by the plan).
struct PendingCollisionPlanRow {
  std::string scan_id;
  std::int64_t generation = 0;
  std::string platform;
  std::string phase;
  std::optional<std::string> scope_cursor;
  std::int64_t scope_count = 0;
  CollisionPlanTotals totals;
};

inline constexpr std::string_view pending_collision_plan_sql =
    "SELECT collision_plan_pending_scan_id,collision_plan_pending_generation,collision_plan_pending_platform,"
    "collision_plan_phase,collision_plan_scope_cursor,collision_plan_scope_count,collision_plan_task_count,"
    "collision_plan_upsert_count,collision_plan_remove_count,collision_plan_resync_count,collision_plan_local_count,"
    "collision_plan_placeholder_count,collision_plan_observed_rows,collision_plan_task_order"
    " FROM sync_roots WHERE root_key=?1 AND collision_plan_pending_scan_id IS NOT NULL";
// No row (no plan pending) is the connection layer's no-rows failure.
sql::Result<PendingCollisionPlanRow> read_pending_collision_plan(sql::Connection& conn, const RootKey& root_key);

// The work of other store families that the plan runs inside its passes.
// Each runs on the plan's connection inside the pass's transaction.
class CollisionPlanSteps {
 public:
  virtual ~CollisionPlanSteps() = default;

  struct ConflictPage {
    std::optional<std::string> cursor;  // the new cursor, when the step moved
    std::int64_t handled = 0;           // conflicts handled, at most 128
  };
  virtual std::expected<ConflictPage, StoreError> snapshot_conflict_collisions(
      StateStore& store, const RootKey& root_key, std::string_view scan_id, bool macos,
      const std::optional<std::string>& cursor, const ReconcilerRootIdentity& identity) = 0;

  struct Projection {
    CollisionPlanTotals totals;
    bool more_work = false;
  };
  virtual std::expected<Projection, StoreError> project_final_plan_placements(
      StateStore& store, const RootKey& root_key, bool macos, std::string_view scan_id,
      const CollisionPlanTotals& running, const ReconcilerRootIdentity& identity) = 0;

  // Turns present local objects the promoted scan no longer holds into
  // pending deletes.
  virtual std::expected<void, StoreError> settle_scan_absences(StateStore& store, const RootKey& root_key,
                                                               std::string_view scan_id) = 0;
};

// Until the conflict, projection and absence families provide their steps:
// each refuses (`unavailable`), so a plan stops before the conflict phase
// and nothing is turned into a delete on a guess.
CollisionPlanSteps& unbuilt_collision_plan_steps() noexcept;

// One pass: the summary when the pass promoted the plan, none when more
// passes remain. No pending plan, a negative generation, an active scan other
// than the pending one, a foreign platform or an unknown phase fail and change
// nothing; a failing pass is rolled back.
std::expected<std::optional<CollisionPlanSummary>, StoreError> run_collision_plan_pass(
    StateStore& store, const RootKey& root_key, const ReconcilerRootIdentity& identity, CollisionPlanSteps& steps);

// Passes until the plan is promoted; earlier passes stay committed when one
// fails.
std::expected<CollisionPlanSummary, StoreError> run_collision_plan(StateStore& store, const RootKey& root_key,
                                                                   const ReconcilerRootIdentity& identity,
                                                                   CollisionPlanSteps& steps);

}  // namespace velmora::core
