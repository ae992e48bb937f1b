#include "store/roots/collision_scan_activation.h"

#include <algorithm>
#include <utility>

#include "store/db/sql.h"
#include "store/db/store_transaction.h"

namespace velmora::core {

namespace {

constexpr std::string_view scan_state_sql =
    "SELECT collision_plan_pending_scan_id,active_collision_scan_id,active_collision_entry_count,"
    "active_collision_terminal_digest,"
    "EXISTS(SELECT 1 FROM local_scan_dedup WHERE root_key=?1 AND scan_id=?2),"
    "(SELECT terminal_entry_count FROM local_scan_dedup WHERE root_key=?1 AND scan_id=?2),"
    "(SELECT terminal_digest FROM local_scan_dedup WHERE root_key=?1 AND scan_id=?2),"
    "(SELECT terminal_platform FROM local_scan_dedup WHERE root_key=?1 AND scan_id=?2),"
    "(SELECT terminal_generation FROM local_scan_dedup WHERE root_key=?1 AND scan_id=?2)"
    " FROM sync_roots WHERE root_key=?1";
constexpr std::string_view upsert_tree_entry_sql =
    "INSERT INTO local_tree_entries(root_key,relative_path,local_identity,kind,size,modified_unix_ms,missing,"
    "last_scan_id) VALUES (?1,?2,?3,?4,?5,?6,0,?7) ON CONFLICT(root_key,relative_path) DO UPDATE SET"
    " local_identity=excluded.local_identity,kind=excluded.kind,size=excluded.size,"
    "modified_unix_ms=excluded.modified_unix_ms,last_scan_id=excluded.last_scan_id,missing=0";
constexpr std::string_view promote_scan_sql =
    "UPDATE sync_roots SET active_collision_scan_id=staging_collision_scan_id,"
    "active_collision_entry_count=staging_collision_entry_count,active_collision_digest=staging_collision_digest,"
    "active_collision_terminal_digest=staging_collision_terminal_digest,staging_collision_scan_id=NULL,"
    "staging_collision_entry_count=0,staging_collision_digest=NULL,staging_collision_terminal_digest=NULL,"
    "collision_plan_pending_scan_id=?2,collision_plan_pending_generation=?3,collision_plan_pending_platform=?4,"
    "collision_plan_phase='missing',collision_plan_scope_cursor=NULL,collision_plan_scope_count=0,"
    "collision_plan_task_count=0,collision_plan_upsert_count=0,collision_plan_remove_count=0,"
    "collision_plan_resync_count=0,collision_plan_local_count=0,collision_plan_placeholder_count=0,"
    "collision_plan_observed_rows=0,collision_plan_task_order=0"
    " WHERE root_key=?1 AND staging_collision_scan_id=?2 AND collision_plan_pending_scan_id IS NULL";

struct ScanState {
  std::optional<std::string> pending_scan;
  std::optional<std::string> active_scan;
  std::int64_t active_count = 0;
  std::optional<sql::Bytes> active_digest;
  bool deduped = false;
  std::optional<std::int64_t> dedup_count;
  std::optional<sql::Bytes> dedup_digest;
  std::optional<std::string> dedup_platform;
  std::optional<std::int64_t> dedup_generation;
};

sql::Result<ScanState> read_scan_state(sql::Connection& conn, const RootKey& root_key, std::string_view scan_id) {
  return conn.query_single_row(scan_state_sql, {root_key.view(), scan_id}, [](const sql::Row& r) -> sql::Result<ScanState> {
    ScanState s;
    auto pending = r.opt_text(0);
    if (!pending) return std::unexpected(pending.error());
    s.pending_scan = std::move(*pending);
    auto active = r.opt_text(1);
    if (!active) return std::unexpected(active.error());
    s.active_scan = std::move(*active);
    auto count = r.i64(2);
    if (!count) return std::unexpected(count.error());
    s.active_count = *count;
    auto digest = r.opt_blob(3);
    if (!digest) return std::unexpected(digest.error());
    s.active_digest = std::move(*digest);
    auto deduped = r.boolean(4);
    if (!deduped) return std::unexpected(deduped.error());
    s.deduped = *deduped;
    auto dedup_count = r.opt_i64(5);
    if (!dedup_count) return std::unexpected(dedup_count.error());
    s.dedup_count = *dedup_count;
    auto dedup_digest = r.opt_blob(6);
    if (!dedup_digest) return std::unexpected(dedup_digest.error());
    s.dedup_digest = std::move(*dedup_digest);
    auto platform = r.opt_text(7);
    if (!platform) return std::unexpected(platform.error());
    s.dedup_platform = std::move(*platform);
    auto generation = r.opt_i64(8);
    if (!generation) return std::unexpected(generation.error());
    s.dedup_generation = *generation;
    return s;
  });
}

StoreError scan_write_failure(const sql::DatabaseError& e) {
  return StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, e.sqlite_code());
}
std::unexpected<StoreError> scan_invalid() {
  return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data));
}

bool digest_equals(const std::optional<sql::Bytes>& stored, const Digest32& expected) {
  return stored && stored->size() == expected.size() && std::equal(expected.begin(), expected.end(), stored->begin());
}

// What the transaction decided: an answer, or the plan to run after commit.
struct Decision {
  std::optional<CollisionScanOutcome> answer;
};

std::expected<Decision, StoreError> decide(StateStore& store, const RootKey& root_key,
                                           const CompletedCollisionScan& scan, bool macos, std::int64_t generation,
                                           const ReconcilerRootIdentity& identity, CollisionScanSteps& steps) {
  auto& conn = store.connection();
  const std::string_view platform = macos ? "macos" : "windows";
  auto state = read_scan_state(conn, root_key, scan.scan_id);
  if (!state) {
    if (state.error().is_no_rows())
      return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::missing_root));
    return std::unexpected(scan_write_failure(state.error()));
  }

  if (state->deduped) {
    const bool same = state->dedup_count && *state->dedup_count >= 0 &&
                      *state->dedup_count == scan.terminal_entry_count &&
                      digest_equals(state->dedup_digest, scan.terminal_digest) && state->dedup_platform == platform &&
                      state->dedup_generation;
    if (!same || *state->dedup_generation < 1) return scan_invalid();
    auto known = steps.load_known_plan_size(store, root_key);
    if (!known) return std::unexpected(std::move(known.error()));
    return Decision{CollisionScanOutcome{CollisionScanOutcome::AlreadyPromoted{*known}}};
  }

  if (state->pending_scan) {
    // A crash after the promotion's commit: resume, never stage again.
    if (*state->pending_scan != scan.scan_id || state->active_scan != scan.scan_id || state->active_count < 0 ||
        state->active_count != scan.terminal_entry_count || !digest_equals(state->active_digest, scan.terminal_digest))
      return scan_invalid();
    return Decision{};
  }

  auto staged = steps.stage_local_collision_projection(store, root_key, scan, macos);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) return Decision{CollisionScanOutcome{CollisionScanOutcome::ProjectionPending{}}};

  auto summary = load_staging_collision_summary(conn, root_key.view(), scan.scan_id);
  if (!summary) return std::unexpected(scan_write_failure(summary.error()));
  if (summary->entry_count < 0 || summary->entry_count != scan.terminal_entry_count ||
      !digest_equals(summary->terminal_digest, scan.terminal_digest))
    return scan_invalid();

  const bool project = identity.present && scan.authority_facts && *scan.authority_facts == identity.words;
  for (const CollisionScanEntry& entry : scan.entries) {
    if (project) {
      if (auto r = steps.project_scan_identity(store, root_key, entry, identity); !r)
        return std::unexpected(std::move(r.error()));
    }
    auto r = conn.execute(upsert_tree_entry_sql,
                          {root_key.view(), entry.relative_path, entry.local_identity,
                           entry.folder ? "folder" : "file", entry.size, entry.modified_unix_ms, scan.scan_id});
    if (!r) return std::unexpected(scan_write_failure(r.error()));
  }

  if (generation < 0) return scan_invalid();
  auto promoted = conn.execute(promote_scan_sql, {root_key.view(), scan.scan_id, generation, platform});
  if (!promoted) return std::unexpected(scan_write_failure(promoted.error()));
  if (*promoted != 1) return scan_invalid();
  return Decision{};
}

}  // namespace

std::expected<CollisionScanOutcome, StoreError> activate_collision_scan(StateStore& store, const RootKey& root_key,
                                                                        const CompletedCollisionScan& scan, bool macos,
                                                                        std::int64_t generation,
                                                                        const ReconcilerRootIdentity& identity,
                                                                        CollisionScanSteps& steps) {
  if (auto cleared = steps.clear_targeted_conflict_witnesses(store); !cleared)
    return std::unexpected(std::move(cleared.error()));
  if (!scan.complete || scan.kind != bounded_collision_scan_kind) return scan_invalid();

  auto decision = in_immediate_transaction_reporting_rollback(
      store, [&] { return decide(store, root_key, scan, macos, generation, identity, steps); });
  if (!decision) return std::unexpected(std::move(decision.error()));
  if (decision->answer) return std::move(*decision->answer);

  auto summary = run_collision_plan(store, root_key, identity, steps);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return CollisionScanOutcome{CollisionScanOutcome::Promoted{*summary}};
}

}  // namespace velmora::core
