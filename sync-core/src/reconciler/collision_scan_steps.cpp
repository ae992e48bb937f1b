#include "reconciler/collision_scan_steps.h"

#include <utility>

#include "store/local_conflict_store/targeted_witnesses.h"
#include "reconciler/reconciler.h"
#include "store/conflicts/conflict_collision_snapshots.h"
#include "store/item_runtime/scan_identity_projection.h"
#include "store/local_objects/scan_absences.h"
#include "store/observations/local_collision_projection.h"
#include "store/reservations/final_plan_placements.h"
#include "store/reservations/known_plan_size.h"

namespace velmora::core {
namespace {

class FamilyCollisionSteps final : public CollisionScanSteps {
 public:
  std::expected<ConflictPage, StoreError> snapshot_conflict_collisions(
      StateStore& store, const RootKey& root_key, std::string_view scan_id, bool macos,
      const std::optional<std::string>& cursor, const ReconcilerRootIdentity& identity) override {
    return core::snapshot_conflict_collisions(store, root_key, scan_id, macos, cursor, identity);
  }
  std::expected<Projection, StoreError> project_final_plan_placements(StateStore& store, const RootKey& root_key,
                                                                      bool macos, std::string_view scan_id,
                                                                      const CollisionPlanTotals& running,
                                                                      const ReconcilerRootIdentity& identity) override {
    return core::project_final_plan_placements(store, root_key, macos, scan_id, running, identity);
  }
  std::expected<void, StoreError> settle_scan_absences(StateStore& store, const RootKey& root_key,
                                                       std::string_view scan_id) override {
    return core::settle_scan_absences(store, root_key, scan_id);
  }
  std::expected<void, StoreError> clear_targeted_conflict_witnesses(StateStore& store) override {
    return core::clear_targeted_conflict_witnesses(store);
  }
  std::expected<bool, StoreError> stage_local_collision_projection(StateStore& store, const RootKey& root_key,
                                                                   const CompletedCollisionScan& scan,
                                                                   bool macos) override {
    return core::stage_local_collision_projection(store, root_key, scan, macos);
  }
  std::expected<void, StoreError> project_scan_identity(StateStore& store, const RootKey& root_key,
                                                        const CollisionScanEntry& entry,
                                                        const ReconcilerRootIdentity& identity) override {
    return core::project_scan_identity(store, root_key, entry, identity);
  }
  std::expected<std::optional<KnownPlanSize>, StoreError> load_known_plan_size(StateStore& store,
                                                                               const RootKey& root_key) override {
    auto known = core::load_known_plan_size(store, root_key);
    if (!known) return std::unexpected(std::move(known.error()));
    return std::optional<KnownPlanSize>(*known);
  }
};

}  // namespace

CollisionScanSteps& store_collision_scan_steps() noexcept {
  static FamilyCollisionSteps steps;
  return steps;
}

ReconcilerRootIdentity reconciler_root_identity(const std::optional<ScanState>& scan) noexcept {
  if (!scan) return {};
  return ReconcilerRootIdentity{true, {scan->words[0], scan->words[1], scan->words[2]}};
}

std::expected<CollisionScanOutcome, StoreError> Reconciler::commit_collision_scan(const RootKey& root_key,
                                                                                const CompletedCollisionScan& scan,
                                                                                bool macos, std::int64_t generation) {
  return activate_collision_scan(store_, root_key, scan, macos, generation, reconciler_root_identity(scan_state_),
                                 store_collision_scan_steps());
}

}  // namespace velmora::core
