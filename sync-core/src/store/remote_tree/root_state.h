#pragma once

// The root-level facts the reconciler rebuilds its state of a root from,
// read once when it takes charge of the root, after proving the root's
// stored per-item state coherent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct SyncCheckpointRecord {
  std::string cursor;
  std::uint64_t generation = 0;
  std::uint64_t last_position = 0;

  friend bool operator==(const SyncCheckpointRecord&, const SyncCheckpointRecord&) = default;
};

struct BootstrapBaselineRecord {
  std::string cursor;
  std::uint64_t generation = 0;

  friend bool operator==(const BootstrapBaselineRecord&, const BootstrapBaselineRecord&) = default;
};

struct RootPlanSummary {
  std::string plan_id;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> known_task_count;

  friend bool operator==(const RootPlanSummary&, const RootPlanSummary&) = default;
};

struct FinalPlanIntentCounts {
  std::uint64_t generation = 0;
  std::uint64_t task_count = 0;
  std::uint64_t upsert = 0;
  std::uint64_t remove = 0;
  std::uint64_t resync = 0;
  std::uint64_t local = 0;
  std::uint64_t create_placeholder = 0;

  friend bool operator==(const FinalPlanIntentCounts&, const FinalPlanIntentCounts&) = default;
};

struct StoredRootState {
  std::optional<SyncCheckpointRecord> sync_checkpoint;
  std::optional<BootstrapBaselineRecord> bootstrap_baseline;  // only without a checkpoint
  std::optional<RootPlanSummary> plan;
  std::optional<FinalPlanIntentCounts> final_plan_counts;
  std::vector<std::string> committed_scan_ids;  // ascending

  friend bool operator==(const StoredRootState&, const StoredRootState&) = default;
};

// In one transaction of its own. STAND-IN (fails closed): proving the root's
// item states, links and records coherent is not built yet, so the read is
// always the unavailable failure and no root state is handed out unproven.
std::expected<StoredRootState, StoreError> load_root_state(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
