#pragma once

// Making a completed local scan the root's active collision scan: its
// collision projection is staged and checked against what the scanner
// reported, every entry is written to `local_tree_entries`, the scan is
// promoted on `sync_roots` with a freshly opened collision plan, and the plan
// is run to its end. A scan already promoted, or whose plan is pending, is
// recognised and never applied twice.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/roots/collision_plan.h"
#include "store/roots/root_reads.h"

namespace velmora::core {

inline constexpr std::uint8_t bounded_collision_scan_kind = 1;

struct CollisionScanEntry {
  std::string relative_path;
  std::string local_identity;
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t modified_unix_ms = 0;
};

struct CompletedCollisionScan {
  std::uint8_t kind = bounded_collision_scan_kind;
  std::int64_t terminal_entry_count = 0;
  Digest32 terminal_digest{};
  std::optional<std::array<std::uint64_t, 3>> authority_facts;
  std::string scan_id;
  std::vector<CollisionScanEntry> entries;
  bool complete = false;
};

struct KnownPlanSize {
  std::int64_t generation = 0;
  std::int64_t task_count = 0;

  friend bool operator==(const KnownPlanSize&, const KnownPlanSize&) = default;
};

struct CollisionScanOutcome {
  struct AlreadyPromoted {
    std::optional<KnownPlanSize> plan;
  };
  struct Promoted {
    CollisionPlanSummary summary;
  };
  struct ProjectionPending {};
  std::variant<AlreadyPromoted, Promoted, ProjectionPending> value;
};

// The work of other store families the activation runs; each but the first
// runs inside the activation's transaction.
class CollisionScanSteps : public CollisionPlanSteps {
 public:
  // Empties the targeted conflict witnesses, in a transaction of its own.
  virtual std::expected<void, StoreError> clear_targeted_conflict_witnesses(StateStore& store) = 0;
  // True once the projection is fully staged; false asks for another call.
  virtual std::expected<bool, StoreError> stage_local_collision_projection(StateStore& store, const RootKey& root_key,
                                                                           const CompletedCollisionScan& scan,
                                                                           bool macos) = 0;
  virtual std::expected<void, StoreError> project_scan_identity(StateStore& store, const RootKey& root_key,
                                                                const CollisionScanEntry& entry,
                                                                const ReconcilerRootIdentity& identity) = 0;
  virtual std::expected<std::optional<KnownPlanSize>, StoreError> load_known_plan_size(StateStore& store,
                                                                                       const RootKey& root_key) = 0;
};

// Every failure leaves the database as it was before the failing
// transaction; staging batches and plan passes committed earlier stay.
std::expected<CollisionScanOutcome, StoreError> activate_collision_scan(StateStore& store, const RootKey& root_key,
                                                                        const CompletedCollisionScan& scan, bool macos,
                                                                        std::int64_t generation,
                                                                        const ReconcilerRootIdentity& identity,
                                                                        CollisionScanSteps& steps);

}  // namespace velmora::core
