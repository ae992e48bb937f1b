#include "store/roots/collision_plan.h"

#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"
#include "store/roots/root_reads.h"

namespace velmora::core {

namespace {

using Plan = PendingCollisionPlanRow;
using Pass = std::expected<std::optional<CollisionPlanSummary>, StoreError>;

constexpr std::string_view set_phase_sql =
    "UPDATE sync_roots SET collision_plan_phase=?1 WHERE root_key=?2 AND collision_plan_pending_scan_id=?3";
constexpr std::string_view mark_missing_sql =
    "UPDATE local_tree_entries SET missing=1 WHERE rowid IN (SELECT rowid FROM local_tree_entries"
    " WHERE root_key=?1 AND last_scan_id<>?2 AND missing=0 ORDER BY relative_path LIMIT ?3)";
constexpr std::string_view stage_local_sql =
    "INSERT INTO final_plan_local_placements(root_key,relative_path,collision_key,kind)"
    " SELECT collision.root_key,collision.relative_placement,collision.collision_key,collision.kind"
    " FROM local_collision_projection AS collision JOIN sync_roots AS root ON root.root_key=collision.root_key"
    " AND root.active_collision_scan_id=collision.scan_id WHERE collision.root_key=?1"
    " AND NOT EXISTS(SELECT 1 FROM final_plan_local_placements AS placed WHERE placed.root_key=collision.root_key"
    " AND placed.relative_path=collision.relative_placement)"
    " ORDER BY collision.relative_placement LIMIT ?2";
constexpr std::string_view store_conflict_cursor_sql =
    "UPDATE sync_roots SET collision_plan_scope_cursor=?1 WHERE root_key=?2";
constexpr std::string_view conflicts_done_sql =
    "UPDATE sync_roots SET collision_plan_phase='scopes',collision_plan_scope_cursor=NULL WHERE root_key=?1";
constexpr std::string_view scope_page_sql =
    "SELECT scope_id FROM sync_scopes WHERE root_key=?1 AND (?2 IS NULL OR scope_id>?2) ORDER BY scope_id LIMIT ?3";
constexpr std::string_view count_scopes_sql =
    "UPDATE sync_roots SET collision_plan_scope_cursor=?1,collision_plan_scope_count=collision_plan_scope_count+?2"
    " WHERE root_key=?3";
constexpr std::string_view store_totals_sql =
    "UPDATE sync_roots SET collision_plan_task_count=?1,collision_plan_upsert_count=?2,collision_plan_remove_count=?3,"
    "collision_plan_resync_count=?4,collision_plan_local_count=?5,collision_plan_placeholder_count=?6,"
    "collision_plan_observed_rows=?7,collision_plan_task_order=?8 WHERE root_key=?9";
constexpr std::string_view gc_projection_sql =
    "DELETE FROM local_collision_projection WHERE rowid IN (SELECT collision.rowid FROM local_collision_projection"
    " AS collision JOIN sync_roots AS root ON root.root_key=collision.root_key WHERE collision.root_key=?1"
    " AND collision.scan_id IS NOT root.active_collision_scan_id"
    " ORDER BY collision.scan_id,collision.relative_placement LIMIT ?2)";
constexpr std::string_view gc_identity_sql =
    "DELETE FROM local_scan_identity_projection WHERE rowid IN (SELECT identity.rowid FROM"
    " local_scan_identity_projection AS identity JOIN sync_roots AS root ON root.root_key=identity.root_key"
    " WHERE identity.root_key=?1 AND identity.scan_id IS NOT root.active_collision_scan_id"
    " ORDER BY identity.scan_id,identity.platform_key,identity.creation_evidence LIMIT ?2)";
constexpr std::string_view upsert_task_plan_sql =
    "INSERT INTO task_plans(root_key,plan_id,generation,task_count,task_count_known,plan_kind)"
    " VALUES (?1,?2,?3,?4,1,'bounded_final_projection') ON CONFLICT(root_key) DO UPDATE SET"
    " plan_id=excluded.plan_id,generation=excluded.generation,task_count=excluded.task_count,"
    "task_count_known=1,plan_kind=excluded.plan_kind";
constexpr std::string_view scan_event_sql = "INSERT INTO event_journal(root_key,event_id) VALUES (?1,?2)";
constexpr std::string_view dedup_sql =
    "INSERT INTO local_scan_dedup(root_key,scan_id,terminal_entry_count,terminal_digest,terminal_platform,"
    "terminal_generation) SELECT ?1,?2,active_collision_entry_count,active_collision_terminal_digest,?3,?4"
    " FROM sync_roots WHERE root_key=?1 AND active_collision_scan_id=?2";
constexpr std::string_view terminal_absences_sql =
    "INSERT INTO local_terminal_absences(root_key,scan_id,local_object_id,deletion_sequence,preterminal_clean,"
    "preterminal_facts_digest) SELECT object.root_key,?2,object.local_object_id,facts.deletion_sequence,"
    "facts.preterminal_clean,facts.preterminal_facts_digest FROM local_objects AS object"
    " JOIN local_terminal_deletion_facts AS facts ON facts.root_key=object.root_key"
    " AND facts.local_object_id=object.local_object_id WHERE object.root_key=?1 AND object.lifecycle='missing'"
    " AND object.dirty_state='delete_pending'";
constexpr std::string_view close_plan_sql =
    "UPDATE sync_roots SET collision_plan_pending_scan_id=NULL,collision_plan_pending_generation=NULL,"
    "collision_plan_pending_platform=NULL,collision_plan_phase=NULL,collision_plan_scope_cursor=NULL"
    " WHERE root_key=?1 AND collision_plan_pending_scan_id=?2";

// The tables the clear phases empty; the bounded delete takes its table name
// from here only, never from stored data.
enum class ClearedTable : std::uint8_t {
  task_checkpoints,
  event_journal,
  tasks,
  final_plan_tasks,
  final_plan_remote_placements,
  final_plan_local_placements,
};

std::string_view bounded_delete_sql(ClearedTable table) {
  switch (table) {
    case ClearedTable::task_checkpoints:
      return "DELETE FROM task_checkpoints WHERE rowid IN (SELECT rowid FROM task_checkpoints WHERE root_key=?1"
             " LIMIT ?2)";
    case ClearedTable::event_journal:
      return "DELETE FROM event_journal WHERE rowid IN (SELECT rowid FROM event_journal WHERE root_key=?1 LIMIT ?2)";
    case ClearedTable::tasks:
      return "DELETE FROM tasks WHERE rowid IN (SELECT rowid FROM tasks WHERE root_key=?1 LIMIT ?2)";
    case ClearedTable::final_plan_tasks:
      return "DELETE FROM final_plan_tasks WHERE rowid IN (SELECT rowid FROM final_plan_tasks WHERE root_key=?1"
             " LIMIT ?2)";
    case ClearedTable::final_plan_remote_placements:
      return "DELETE FROM final_plan_remote_placements WHERE rowid IN (SELECT rowid FROM"
             " final_plan_remote_placements WHERE root_key=?1 LIMIT ?2)";
    case ClearedTable::final_plan_local_placements:
      return "DELETE FROM final_plan_local_placements WHERE rowid IN (SELECT rowid FROM"
             " final_plan_local_placements WHERE root_key=?1 LIMIT ?2)";
  }
  return {};
}

enum class Phase : std::uint8_t {
  missing,
  clear_checkpoints,
  clear_journal,
  clear_tasks,
  clear_final_tasks,
  clear_final_remote,
  clear_final_local,
  stage_local,
  conflicts,
  scopes,
  remote,
  gc,
  promote,
};
constexpr std::array<std::string_view, 13> phase_words = {
    "missing",           "clear_checkpoints", "clear_journal", "clear_tasks", "clear_final_tasks",
    "clear_final_remote", "clear_final_local", "stage_local",  "conflicts",   "scopes",
    "remote",            "gc",                "promote",
};
std::optional<Phase> phase_from(std::string_view text) {
  for (std::size_t i = 0; i < phase_words.size(); ++i)
    if (phase_words[i] == text) return static_cast<Phase>(i);
  return std::nullopt;
}
std::string_view phase_word(Phase p) { return phase_words[static_cast<std::size_t>(p)]; }
Phase next(Phase p) { return static_cast<Phase>(static_cast<std::uint8_t>(p) + 1); }

StoreError plan_write_failure(const sql::DatabaseError& e) {
  return StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, e.sqlite_code());
}
std::unexpected<StoreError> invalid() {
  return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::invalid_stored_data));
}

bool totals_valid(const CollisionPlanTotals& t) {
  return t.task_count >= 0 && t.upsert_count >= 0 && t.remove_count >= 0 && t.resync_count >= 0 &&
         t.local_count >= 0 && t.placeholder_count >= 0 && t.observed_rows >= 0 && t.task_order >= 0;
}

struct PassContext {
  StateStore& store;
  const RootKey& root_key;
  const ReconcilerRootIdentity& identity;
  CollisionPlanSteps& steps;
  const Plan& plan;
  bool macos = false;

  sql::Connection& conn() { return store.connection(); }

  std::expected<void, StoreError> move_to(Phase p) {
    auto r = conn().execute(set_phase_sql, {phase_word(p), root_key.view(), plan.scan_id});
    if (!r) return std::unexpected(plan_write_failure(r.error()));
    return {};
  }
  // Runs a bounded statement; past a short batch the phase moves on.
  std::expected<void, StoreError> bounded(std::string_view text, sql::Params params, Phase phase) {
    auto changed = conn().execute(text, params);
    if (!changed) return std::unexpected(plan_write_failure(changed.error()));
    if (*changed < collision_plan_batch_rows) return move_to(next(phase));
    return {};
  }
};

std::expected<void, StoreError> conflicts_step(PassContext& c) {
  auto page = c.steps.snapshot_conflict_collisions(c.store, c.root_key, c.plan.scan_id, c.macos,
                                                   c.plan.scope_cursor, c.identity);
  if (!page) return std::unexpected(std::move(page.error()));
  if (page->cursor) {
    auto r = c.conn().execute(store_conflict_cursor_sql, {*page->cursor, c.root_key.view()});
    if (!r) return std::unexpected(plan_write_failure(r.error()));
  }
  if (page->handled < collision_plan_batch_rows) {
    auto r = c.conn().execute(conflicts_done_sql, {c.root_key.view()});
    if (!r) return std::unexpected(plan_write_failure(r.error()));
  }
  return {};
}

std::expected<void, StoreError> scopes_step(PassContext& c) {
  auto page = c.conn().query_rows(scope_page_sql, {c.root_key.view(), c.plan.scope_cursor, collision_plan_batch_rows},
                                  [](const sql::Row& row) { return row.text(0); });
  if (!page) return std::unexpected(plan_write_failure(page.error()));
  if (page->empty()) return c.move_to(Phase::remote);
  auto r = c.conn().execute(count_scopes_sql,
                            {page->back(), static_cast<std::int64_t>(page->size()), c.root_key.view()});
  if (!r) return std::unexpected(plan_write_failure(r.error()));
  return {};
}

std::expected<void, StoreError> remote_step(PassContext& c) {
  if (!totals_valid(c.plan.totals)) return invalid();
  auto projected = c.steps.project_final_plan_placements(c.store, c.root_key, c.macos, c.plan.scan_id,
                                                         c.plan.totals, c.identity);
  if (!projected) return std::unexpected(std::move(projected.error()));
  const CollisionPlanTotals& t = projected->totals;
  if (!totals_valid(t)) return invalid();
  auto r = c.conn().execute(store_totals_sql, {t.task_count, t.upsert_count, t.remove_count, t.resync_count,
                                               t.local_count, t.placeholder_count, t.observed_rows, t.task_order,
                                               c.root_key.view()});
  if (!r) return std::unexpected(plan_write_failure(r.error()));
  if (!projected->more_work) return c.move_to(Phase::gc);
  return {};
}

std::expected<void, StoreError> gc_step(PassContext& c) {
  auto first = c.conn().execute(gc_projection_sql, {c.root_key.view(), collision_plan_batch_rows});
  if (!first) return std::unexpected(plan_write_failure(first.error()));
  auto second = c.conn().execute(gc_identity_sql, {c.root_key.view(), collision_plan_batch_rows});
  if (!second) return std::unexpected(plan_write_failure(second.error()));
  // Only the projection's count decides: identity rows of old scans go with
  // the passes the projection still needs, and the rest with the next plan.
  if (*first < collision_plan_batch_rows) return c.move_to(Phase::promote);
  return {};
}

std::expected<CollisionPlanSummary, StoreError> promote_step(PassContext& c) {
  const Plan& p = c.plan;
  const CollisionPlanTotals& t = p.totals;
  if (t.task_count < 0 || t.upsert_count < 0 || t.remove_count < 0 || t.resync_count < 0 || t.local_count < 0 ||
      t.placeholder_count < 0)
    return invalid();
  const auto run = [&](std::string_view text, sql::Params params) -> std::expected<void, StoreError> {
    auto r = c.conn().execute(text, params);
    if (!r) return std::unexpected(plan_write_failure(r.error()));
    return {};
  };
  const std::string plan_id = "terminal-generation:" + std::to_string(p.generation);
  if (auto r = run(upsert_task_plan_sql, {c.root_key.view(), plan_id, p.generation, t.task_count}); !r)
    return std::unexpected(r.error());
  if (auto r = run(scan_event_sql, {c.root_key.view(), "local-scan:" + p.scan_id}); !r)
    return std::unexpected(r.error());
  if (auto r = run(dedup_sql, {c.root_key.view(), p.scan_id, p.platform, p.generation}); !r)
    return std::unexpected(r.error());
  if (auto r = run(terminal_absences_sql, {c.root_key.view(), p.scan_id}); !r) return std::unexpected(r.error());
  if (auto r = c.steps.settle_scan_absences(c.store, c.root_key, p.scan_id); !r) return std::unexpected(r.error());
  if (auto r = run(close_plan_sql, {c.root_key.view(), p.scan_id}); !r) return std::unexpected(r.error());
  if (p.scope_count < 0 || t.observed_rows < 0) return invalid();
  return CollisionPlanSummary{p.scope_count,   t.observed_rows, p.generation,   t.task_count,
                              t.upsert_count,  t.remove_count,  t.resync_count, t.local_count,
                              t.placeholder_count};
}

Pass run_phase(PassContext& c, Phase phase) {
  const auto done = [](std::expected<void, StoreError> r) -> Pass {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::nullopt;
  };
  // Params only views its values: keep them in an array that outlives the calls.
  const std::array<sql::Param, 2> key_limit_values{sql::Param(c.root_key.view()),
                                                   sql::Param(collision_plan_batch_rows)};
  const sql::Params key_limit{std::span<const sql::Param>(key_limit_values)};
  switch (phase) {
    case Phase::missing:
      return done(c.bounded(mark_missing_sql, {c.root_key.view(), c.plan.scan_id, collision_plan_batch_rows}, phase));
    case Phase::clear_checkpoints:
      return done(c.bounded(bounded_delete_sql(ClearedTable::task_checkpoints), key_limit, phase));
    case Phase::clear_journal:
      return done(c.bounded(bounded_delete_sql(ClearedTable::event_journal), key_limit, phase));
    case Phase::clear_tasks:
      return done(c.bounded(bounded_delete_sql(ClearedTable::tasks), key_limit, phase));
    case Phase::clear_final_tasks:
      return done(c.bounded(bounded_delete_sql(ClearedTable::final_plan_tasks), key_limit, phase));
    case Phase::clear_final_remote:
      return done(c.bounded(bounded_delete_sql(ClearedTable::final_plan_remote_placements), key_limit, phase));
    case Phase::clear_final_local:
      return done(c.bounded(bounded_delete_sql(ClearedTable::final_plan_local_placements), key_limit, phase));
    case Phase::stage_local:
      return done(c.bounded(stage_local_sql, key_limit, phase));
    case Phase::conflicts:
      return done(conflicts_step(c));
    case Phase::scopes:
      return done(scopes_step(c));
    case Phase::remote:
      return done(remote_step(c));
    case Phase::gc:
      return done(gc_step(c));
    case Phase::promote: {
      auto summary = promote_step(c);
      if (!summary) return std::unexpected(std::move(summary.error()));
      return std::optional<CollisionPlanSummary>(*summary);
    }
  }
  return invalid();
}

Pass pass_in_transaction(StateStore& store, const RootKey& root_key, const ReconcilerRootIdentity& identity,
                         CollisionPlanSteps& steps) {
  auto plan = read_pending_collision_plan(store.connection(), root_key);
  if (!plan) return std::unexpected(plan_write_failure(plan.error()));
  if (plan->generation < 0) return invalid();
  auto active = load_active_collision_scan_id(store.connection(), root_key.view());
  if (!active) return std::unexpected(plan_write_failure(active.error()));
  if (*active != plan->scan_id) return invalid();
  if (plan->platform != "windows" && plan->platform != "macos") return invalid();
  const auto phase = phase_from(plan->phase);
  if (!phase) return invalid();
  PassContext c{store, root_key, identity, steps, *plan, plan->platform == "macos"};
  return run_phase(c, *phase);
}

class UnbuiltSteps final : public CollisionPlanSteps {
  static std::unexpected<StoreError> refuse() {
    return std::unexpected(StoreError::unavailable("collision plan step not available"));
  }

 public:
  std::expected<ConflictPage, StoreError> snapshot_conflict_collisions(StateStore&, const RootKey&, std::string_view,
                                                                       bool, const std::optional<std::string>&,
                                                                       const ReconcilerRootIdentity&) override {
    return refuse();
  }
  std::expected<Projection, StoreError> project_final_plan_placements(StateStore&, const RootKey&, bool,
                                                                      std::string_view, const CollisionPlanTotals&,
                                                                      const ReconcilerRootIdentity&) override {
    return refuse();
  }
  std::expected<void, StoreError> settle_scan_absences(StateStore&, const RootKey&, std::string_view) override {
    return refuse();
  }
};

}  // namespace

sql::Result<PendingCollisionPlanRow> read_pending_collision_plan(sql::Connection& conn, const RootKey& root_key) {
  return conn.query_single_row(pending_collision_plan_sql, {root_key.view()},
                               [](const sql::Row& row) -> sql::Result<Plan> {
                                 Plan p;
                                 CollisionPlanTotals& t = p.totals;
                                 return sql::RowColumns(row)(p.scan_id)(p.generation)(p.platform)(p.phase)(
                                            p.scope_cursor)(p.scope_count)(t.task_count)(t.upsert_count)(
                                            t.remove_count)(t.resync_count)(t.local_count)(t.placeholder_count)(
                                            t.observed_rows)(t.task_order)
                                     .finish(std::move(p));
                               });
}

CollisionPlanSteps& unbuilt_collision_plan_steps() noexcept {
  static UnbuiltSteps steps;
  return steps;
}

std::expected<std::optional<CollisionPlanSummary>, StoreError> run_collision_plan_pass(
    StateStore& store, const RootKey& root_key, const ReconcilerRootIdentity& identity, CollisionPlanSteps& steps) {
  return in_immediate_transaction_reporting_rollback(
      store, [&] { return pass_in_transaction(store, root_key, identity, steps); });
}

std::expected<CollisionPlanSummary, StoreError> run_collision_plan(StateStore& store, const RootKey& root_key,
                                                                   const ReconcilerRootIdentity& identity,
                                                                   CollisionPlanSteps& steps) {
  for (;;) {
    auto pass = run_collision_plan_pass(store, root_key, identity, steps);
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (*pass) return **pass;
  }
}

}  // namespace velmora::core
