#include "store/remote_apply/claim.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "store/operation_store/activity_store/editor_rename.h"
#include "model/json/codec.h"
#include "store/local_conflict_retirement/refresh_task_predicate.h"
#include "store/local_conflict_store/remote_tombstone_task.h"
#include "store/conflicts/conflict_reads.h"
#include "store/local_objects/remote_apply_claim_reads.h"
#include "store/echo/remote_apply_reads.h"
#include "store/echo/replacement_chain_checks.h"
#include "store/observations/content_presence.h"
#include "store/observed_delete_store/sealed_ancestor_delete.h"
#include "model/operation/identifier.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_remote_apply_lease.h"
#include "store/operation_store/open_checkpoint_floor.h"
#include "store/operation_store/remote_apply_checkpoint_row.h"
#include "store/operation_store/remote_apply_task_reads.h"
#include "model/operation/vocabulary.h"
#include "store/operation_tasks/planned_task_admission.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/db/store_transaction.h"
#include "store/remote_apply/finished_lanes.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

std::expected<RemoteApplyClaimFilter, RemoteApplyTargetsRefusal> RemoteApplyClaimFilter::build(
    std::vector<RemoteApplyTarget> targets, bool all_targets, bool gated_effects_permitted) {
  auto checked = validate_remote_apply_targets(0, std::move(targets));
  if (!checked) return std::unexpected(checked.error());
  RemoteApplyClaimFilter f;
  f.targets_ = std::move(checked->targets);
  f.all_targets_ = all_targets;
  f.gated_effects_permitted_ = gated_effects_permitted;
  return f;
}

bool RemoteApplyClaimFilter::allows(std::string_view operation_id, std::uint64_t attempt_number) const {
  if (all_targets_) return true;
  return std::any_of(targets_.begin(), targets_.end(), [&](const RemoteApplyTarget& t) {
    return t.id == operation_id && t.number == attempt_number;
  });
}

std::string_view word(RemoteApplyClaimOutcome outcome) noexcept {
  switch (outcome) {
    case RemoteApplyClaimOutcome::claimed: return "claimed";
    case RemoteApplyClaimOutcome::placeholder_work_pending: return "placeholder_work_pending";
    case RemoteApplyClaimOutcome::refresh_deferred: return "refresh_deferred";
    case RemoteApplyClaimOutcome::idle: return "idle";
    case RemoteApplyClaimOutcome::resumed: return "resumed";
  }
  return "idle";
}

namespace {

using Fail = std::unexpected<StoreError>;

constexpr std::string_view collision_gate_sql =
    "SELECT collision_plan_pending_scan_id IS NOT NULL FROM sync_roots WHERE root_key=?1";

// The open checkpoints the claim may resume, shared by the scan and the
// one-at-a-time re-read. ?1 root, ?2 now, ?3/?4 the removal pin, ?5 the
// started removals of bootstrap-absence operations whose item left the tree,
// ?7/?8 the root's checkpoint floor (open_checkpoint_floor.h): only rows
// from it on and the open ones listed with it are read, by rowid.
constexpr sql::ConstText open_checkpoints_from =
    " FROM remote_apply_checkpoints AS checkpoint"
    " JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key"
    " AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    " WHERE +checkpoint.root_key=?1"
    " AND (checkpoint.rowid>=?7 OR checkpoint.rowid IN (SELECT value FROM json_each(?8)))"
    " AND checkpoint.phase<>'writer_committed'"
    " AND checkpoint.terminal_disposition IS NULL"
    " AND (EXISTS(SELECT 1 FROM sync_tree_items AS tree WHERE tree.root_key=checkpoint.root_key"
    " AND tree.item_id=checkpoint.item_id"
    " AND tree.tombstone=CASE WHEN checkpoint.effect='remove_same_link' THEN 1 ELSE 0 END)"
    " OR (checkpoint.phase IN ('effect_started','platform_acknowledged')"
    " AND EXISTS(SELECT 1 FROM conflict_records AS conflict WHERE conflict.root_key=checkpoint.root_key"
    " AND conflict.item_id=checkpoint.item_id AND conflict.apply_operation_id=checkpoint.operation_id"
    " AND conflict.conflict_kind='recovery_required' AND conflict.conflict_state='blocked_preserving_original'"
    " AND conflict.blocking_reason IN ('scope_removed','scope_read_only')))"
    " OR (checkpoint.effect='remove_same_link'"
    " AND checkpoint.operation_id IN (SELECT value FROM json_each(?5))))"
    " AND (checkpoint.effect<>'remove_same_link' OR NOT EXISTS(SELECT 1 FROM platform_item_links AS link"
    " JOIN local_objects AS child ON child.root_key=link.root_key AND child.lifecycle<>'replaced'"
    " AND json_extract(child.current_placement,'$.stable_parent.platform_key')=lower(hex(link.platform_local_identity))"
    " WHERE link.root_key=checkpoint.root_key AND link.item_id=checkpoint.item_id AND link.link_state='present'))"
    " AND (?3 IS NULL OR checkpoint.effect<>'remove_same_link'"
    " OR (checkpoint.operation_id=?3 AND checkpoint.attempt_number=?4))"
    " AND (attempt.state='running'"
    " OR (attempt.state='waiting_retry' AND attempt.failure_category='download_traffic_blocked')"
    " OR (attempt.state='waiting_retry' AND attempt.failure_category='interrupted'"
    " AND COALESCE(attempt.not_before_unix_ms,0)<=?2))";

constexpr auto open_checkpoints_text =
    "SELECT " + remote_apply_checkpoint_columns + open_checkpoints_from + " ORDER BY checkpoint.operation_id";
constexpr std::string_view open_checkpoints_sql = open_checkpoints_text;

// ?6 the operations still to look at.
constexpr auto next_open_checkpoint_text = "SELECT " + remote_apply_checkpoint_columns + open_checkpoints_from +
                                           " AND checkpoint.operation_id IN (SELECT value FROM json_each(?6))"
                                           " ORDER BY checkpoint.operation_id LIMIT 1";
constexpr std::string_view next_open_checkpoint_sql = next_open_checkpoint_text;

constexpr std::string_view newer_pending_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states WHERE root_key=?1 AND item_id=?2"
    " AND pending_revision>?3 AND pending_remote_action<>'none')";

constexpr std::string_view conflict_applying_sql =
    "SELECT EXISTS(SELECT 1 FROM conflict_records WHERE root_key=?1 AND item_id=?2 AND apply_operation_id=?3"
    " AND conflict_state='applying_remote_original')";

// Binds the checkpoint's ten identifying values.
constexpr std::string_view supersede_checkpoint_sql =
    "UPDATE remote_apply_checkpoints SET terminal_disposition='superseded_newer_revision'"
    " WHERE root_key=?1 AND operation_id=?2 AND idempotency_key=?3 AND attempt_number=?4 AND item_id=?5"
    " AND revision=?6 AND link_token=?7 AND identity_generation=?8 AND effect=?9 AND expected_prior_presence=?10"
    " AND phase IN ('running_lease','cache_committed','handle_inspected') AND terminal_disposition IS NULL";

// Undoes the claim's increment: only while the runtime state still holds the
// generation from before the claim.
constexpr std::string_view restore_link_generation_sql =
    "UPDATE platform_item_links SET identity_generation=(SELECT state.platform_identity_generation"
    " FROM item_runtime_states AS state WHERE state.root_key=platform_item_links.root_key"
    " AND state.item_id=platform_item_links.item_id)"
    " WHERE root_key=?1 AND item_id=?2 AND link_token=?3 AND identity_generation=?4 AND link_state='present'"
    " AND EXISTS(SELECT 1 FROM item_runtime_states AS state WHERE state.root_key=?1 AND state.item_id=?2"
    " AND state.platform_identity_generation=?4-1)";

constexpr std::string_view cancel_superseded_attempt_sql =
    "UPDATE operation_attempts SET state='cancelled', finished_unix_ms=COALESCE(started_unix_ms,finished_unix_ms),"
    " failure_category='remote_metadata_invalidated'"
    " WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND state IN ('running','waiting_retry')";

// A download-blocked attempt keeps its category so the traffic projection
// still sees it held up.
constexpr std::string_view resume_waiting_attempt_sql =
    "UPDATE operation_attempts SET state='running',"
    " failure_category=CASE WHEN failure_category='download_traffic_blocked' THEN failure_category ELSE NULL END,"
    " not_before_unix_ms=NULL"
    " WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND state='waiting_retry'"
    " AND failure_category IN ('interrupted','download_traffic_blocked')";

constexpr std::string_view unmaterialized_item_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN sync_tree_items AS parent ON parent.root_key=tree.root_key AND parent.scope_id=tree.scope_id"
    " AND parent.item_id=tree.parent_item_id"
    " WHERE tree.root_key=?1 AND tree.tombstone=0 AND scope.role<>'reader' AND parent.kind='folder'"
    " AND parent.tombstone=0 AND NOT EXISTS(SELECT 1 FROM item_runtime_states AS state"
    " WHERE state.root_key=tree.root_key AND state.item_id=tree.item_id AND state.scope_id=tree.scope_id))";

// Keyset pages: after the cursor (?2 priority order, ?3 created order, ?4
// operation id); a NULL ?2 reads the first page. ?5 the lane floors
// (finished_lanes.h).
//
// The page is read through the lane index (root, executor family, priority,
// created order), so its cost does not grow with the queue: the lanes are
// the root's (family, priority) pairs, found one index seek at a time; each
// lane yields its tasks in creation order and gives up its first 512
// candidates after the cursor without reading the rest of its queue (a
// task's state is that of its latest attempt, one index seek away); the page
// is the first 512 of those in lane-priority order. In a lane wholly
// after the cursor every created order counts: -9e999 reads as minus
// infinity, which sorts at or below every stored value.
//
// Nor does it grow with the finished history: a lane is read from its
// floor, and the few live tasks before the floor are read by their ids (the
// cross joins keep them found by id, not by walking the lane). A floor whose
// task is gone counts as no floor.
constexpr sql::ConstText candidate_walk_filter =
    " AND walk.intent IN ('refresh_resident_content','apply_remote_placement','apply_remote_tombstone')"
    " AND (SELECT latest.state FROM operation_attempts AS latest WHERE latest.root_key=walk.root_key"
    " AND latest.operation_id=walk.operation_id ORDER BY latest.attempt_number DESC LIMIT 1)"
    " IN ('pending','runnable','waiting_retry')";

constexpr auto candidate_page_text =
    "WITH RECURSIVE " + remote_apply_lanes_cte +
    ", ranked_lane(family, priority, priority_order) AS (SELECT family, priority,"
    " CASE priority WHEN 'p0_deadline' THEN 1 WHEN 'p1_interactive' THEN 2 WHEN 'p2_safety' THEN 3"
    " WHEN 'p3_user_mutation' THEN 4 ELSE 5 END FROM lane WHERE priority IS NOT NULL),"
    " lane_floor(family, priority, created_order, operation_id, live) AS (SELECT json_extract(value,'$[0]'),"
    " json_extract(value,'$[1]'), json_extract(value,'$[2]'), json_extract(value,'$[3]'),"
    " json_extract(value,'$[4]') FROM json_each(?5)),"
    " open_lane(family, priority, priority_order, whole, floor_order, floor_id, live) AS (SELECT ranked_lane.family,"
    " ranked_lane.priority, ranked_lane.priority_order, ?2 IS NULL OR ranked_lane.priority_order>?2,"
    " lane_floor.created_order, lane_floor.operation_id, lane_floor.live FROM ranked_lane"
    " LEFT JOIN lane_floor ON lane_floor.family=ranked_lane.family AND lane_floor.priority=ranked_lane.priority"
    " AND EXISTS(SELECT 1 FROM operation_tasks AS anchor WHERE anchor.root_key=?1"
    " AND anchor.operation_id=lane_floor.operation_id AND anchor.executor_family=ranked_lane.family"
    " AND anchor.priority=ranked_lane.priority AND anchor.created_order=lane_floor.created_order)"
    " WHERE ?2 IS NULL OR ranked_lane.priority_order>=?2)"
    " SELECT task.operation_id, task.idempotency_key, task.expected_revision, task.payload,"
    " task.affected_identities, task.created_order, open_lane.priority_order AS priority_order"
    " FROM open_lane JOIN operation_tasks AS task ON task.rowid IN (SELECT walk.rowid FROM operation_tasks AS walk"
    " WHERE walk.root_key=?1 AND walk.executor_family=open_lane.family AND walk.priority=open_lane.priority"
    " AND walk.created_order>=MAX(CASE WHEN open_lane.whole THEN -9e999 ELSE ?3 END,"
    " COALESCE(open_lane.floor_order,-9e999))"
    " AND (open_lane.whole OR walk.created_order>?3 OR walk.operation_id>?4)"
    " AND (open_lane.floor_order IS NULL OR walk.created_order>open_lane.floor_order"
    " OR walk.operation_id>=open_lane.floor_id)" +
    candidate_walk_filter +
    " ORDER BY walk.created_order, walk.operation_id LIMIT 512)"
    " UNION ALL SELECT walk.operation_id, walk.idempotency_key, walk.expected_revision, walk.payload,"
    " walk.affected_identities, walk.created_order, open_lane.priority_order"
    " FROM open_lane CROSS JOIN json_each(open_lane.live) AS live CROSS JOIN operation_tasks AS walk"
    " ON walk.root_key=?1 AND walk.operation_id=live.value"
    " WHERE open_lane.floor_order IS NOT NULL AND walk.executor_family=open_lane.family"
    " AND walk.priority=open_lane.priority AND (walk.created_order<open_lane.floor_order"
    " OR (walk.created_order=open_lane.floor_order AND walk.operation_id<open_lane.floor_id))"
    " AND (open_lane.whole OR walk.created_order>?3 OR (walk.created_order=?3 AND walk.operation_id>?4))" +
    candidate_walk_filter + " ORDER BY priority_order, created_order, operation_id LIMIT 512";
constexpr std::string_view candidate_page_sql = candidate_page_text;

constexpr std::string_view max_attempt_sql =
    "SELECT MAX(attempt_number) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view tombstone_current_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree JOIN item_runtime_states AS state"
    " ON state.root_key=tree.root_key AND state.item_id=tree.item_id"
    " WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.tombstone=1 AND tree.revision=?3"
    " AND state.pending_revision=?3 AND state.pending_remote_action='tombstone'"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS other WHERE other.root_key=?1 AND other.item_id=?2"
    " AND other.operation_id<>?4 AND other.phase<>'writer_committed'"
    " AND (other.terminal_disposition IS NULL OR other.terminal_disposition='blocked_mismatch')))";

constexpr std::string_view item_facts_sql =
    "SELECT state.content_presence, state.local_mutation_state, state.conflict_state, link.link_token,"
    " link.identity_generation, state.platform_identity_generation, state.pending_content_version,"
    " state.pending_content_fingerprint, tree.size, tree.content_hash, state.local_change_sequence"
    " FROM item_runtime_states AS state"
    " JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id"
    " LEFT JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    " WHERE state.root_key=?1 AND state.item_id=?2 AND state.pending_revision=?3"
    " AND state.pending_remote_action<>'none' AND link.link_state='present'"
    " AND (tree.item_id IS NOT NULL OR ?4=1)";

constexpr std::string_view local_copy_record_sql =
    "UPDATE conflict_records SET conflict_state='applying_remote_original'"
    " WHERE root_key=?1 AND conflict_id=?2 AND conflict_state='local_copy_durable' AND apply_operation_id=?3";

constexpr std::string_view local_copy_generation_sql =
    "UPDATE conflict_generations SET generation_state='applying_remote_original'"
    " WHERE root_key=?1 AND conflict_id=?2 AND generation=(SELECT active_tail_generation FROM conflict_records"
    " WHERE root_key=?1 AND conflict_id=?2) AND generation_state='local_copy_durable' AND apply_operation_id=?3";

constexpr std::string_view local_copy_state_sql =
    "UPDATE item_runtime_states SET conflict_state='applying_remote_original'"
    " WHERE root_key=?1 AND item_id=?2 AND conflict_state='local_copy_durable' AND local_mutation_state<>'clean'";

// The runtime state keeps the old generation until the apply commits.
constexpr std::string_view advance_link_sql =
    "UPDATE platform_item_links SET identity_generation=?1 WHERE root_key=?2 AND item_id=?3 AND link_token=?4"
    " AND identity_generation=?5 AND link_state='present'"
    " AND EXISTS(SELECT 1 FROM item_runtime_states AS state WHERE state.root_key=?2 AND state.item_id=?3"
    " AND state.platform_identity_generation=?5)";

constexpr std::string_view metadata_conflict_record_sql =
    "UPDATE conflict_records SET conflict_state='applying_remote_original'"
    " WHERE root_key=?1 AND conflict_id=?2 AND conflict_state='detected' AND apply_operation_id=?3";

constexpr std::string_view metadata_conflict_state_sql =
    "UPDATE item_runtime_states SET conflict_state='applying_remote_original'"
    " WHERE root_key=?1 AND item_id=?2 AND conflict_state='detected'"
    " AND local_change_sequence=(SELECT frozen_local_sequence FROM conflict_records"
    " WHERE root_key=?1 AND conflict_id=?3)";

// Binds the checkpoint's ten identifying values.
constexpr std::string_view insert_checkpoint_sql =
    "INSERT INTO remote_apply_checkpoints(root_key, operation_id, idempotency_key, attempt_number, item_id,"
    " revision, link_token, identity_generation, effect, expected_prior_presence, phase)"
    " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'running_lease')";

constexpr std::string_view mark_download_blocked_sql =
    "UPDATE operation_attempts AS target SET failure_category='download_traffic_blocked'"
    " WHERE target.root_key=?1 AND target.operation_id=?2 AND target.attempt_number=?3"
    " AND target.state='running' AND target.failure_category IS NULL";

std::string json_string_array(const std::vector<std::string>& values) { return json::write(values); }

// The candidate's task as the scan decides on it.
struct CandidateTask {
  OperationId operation_id;
  std::string item_id;
  std::int64_t revision = 0;
  RemoteApplyEffect effect = RemoteApplyEffect::update_online_only;
};

// The item's runtime state, link and tree row as a claim checks them.
struct ItemFacts {
  ContentPresence content_presence = ContentPresence::online_only;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
  ConflictState conflict_state = ConflictState::none;
  sql::Bytes link_token;
  std::int64_t link_generation = 0;
  std::optional<std::int64_t> state_generation;
  std::optional<std::int64_t> pending_content_version;
  std::optional<std::string> pending_content_fingerprint;
  std::optional<std::int64_t> tree_size;
  std::optional<std::string> tree_content_hash;
  std::optional<std::int64_t> local_change_sequence;

  bool dirty() const noexcept {
    return !(local_mutation_state == LocalMutationState::clean && conflict_state == ConflictState::none);
  }
};

sql::Result<ItemFacts> item_facts_of(const sql::Row& row) {
  ItemFacts f;
  sql::RowColumns columns(row);
  columns.word(f.content_presence, content_presence_from_word)
      .word(f.local_mutation_state, local_mutation_state_from_word)
      .word(f.conflict_state, conflict_state_from_word);
  columns(f.link_token)(f.link_generation)(f.state_generation)(f.pending_content_version)(f.pending_content_fingerprint);
  columns(f.tree_size)(f.tree_content_hash)(f.local_change_sequence);
  return columns.finish(std::move(f));
}

sql::Result<AttemptState> attempt_state_of(const sql::Row& row) {
  AttemptState state = AttemptState::pending;
  sql::RowColumns columns(row);
  columns.word(state, attempt_state_from_word);
  return columns.finish(state);
}

// The conflict a dirty item's apply takes over: a durable local copy, or a
// metadata-only conflict. A clean item has neither.
struct ConflictTakeover {
  std::optional<std::string> local_copy;
  std::optional<std::string> metadata;
};

// One open transaction of the claim, run by the one transaction frame: a
// failure rolls everything back.
class Claim {
 public:
  Claim(StateStore& store, const RootKey& root_key, std::int64_t now, const std::optional<RemoteApplyRemovalPin>& pin,
        const RemoteApplyClaimFilter& filter, RemoteApplyLeaseProbe probe)
      : store_(store), conn_(store.connection()), root_key_(root_key), root_(root_key.view()), now_(now), pin_(pin),
        filter_(filter), probe_(probe) {}

  std::expected<RemoteApplyClaim, StoreError> run() {
    return in_transaction(store_, sql::TransactionBehavior::deferred, [&] { return decide(); });
  }

 private:
  std::expected<RemoteApplyClaim, StoreError> decide() {
    auto gate = conn_.query_i64(collision_gate_sql, {root_});
    if (!gate) return Fail(store_db_failure(StoreOperation::load, gate.error()));
    if (*gate != 0) return finish(RemoteApplyClaimOutcome::idle);
    // Before anything is written: what they see finished is committed.
    advance_remote_apply_lane_floors(store_, root_key_);
    advance_open_checkpoint_floor(store_, root_key_);

    auto removals = pending_bootstrap_absence_removals(store_, root_key_);
    if (!removals) return Fail(removals.error());
    removal_list_ = json_string_array(*removals);

    auto collected = collect_open_checkpoints();
    if (!collected) return Fail(collected.error());
    if (!collected->empty()) {
      auto resumed = resume_loop(*collected);
      if (!resumed) return Fail(resumed.error());
      if (*resumed) return std::move(**resumed);
    }

    return scan_candidates();
  }

  RemoteApplyClaim finish(RemoteApplyClaimOutcome outcome, std::optional<PreparedRemoteApplyLease> lease = {}) {
    return RemoteApplyClaim{outcome, std::move(lease), std::move(notices_)};
  }

  // The pin's two parameters, NULL when there is no pin.
  sql::Param pin_id() const { return pin_ ? sql::Param(pin_->operation_id) : sql::Param(sql::null); }
  sql::Param pin_attempt() const { return pin_ ? sql::Param(pin_->attempt_number) : sql::Param(sql::null); }

  std::expected<bool, StoreError> exists(std::string_view sql, sql::Params params) {
    auto r = conn_.query_i64(sql, params);
    if (!r) return Fail(store_db_failure(StoreOperation::load, r.error()));
    return *r != 0;
  }

  std::expected<void, StoreError> write_one(std::string_view sql, sql::Params params, std::string_view what) {
    auto changed = conn_.execute(sql, params);
    if (!changed) return Fail(store_db_failure(StoreOperation::write, changed.error()));
    if (*changed != 1)
      return broken_stored_data(std::string(what) + " changed " + std::to_string(*changed) + " rows");
    return {};
  }

  // ---- open checkpoints an earlier claim left ----

  std::expected<std::vector<std::string>, StoreError> collect_open_checkpoints() {
    const OpenCheckpointFloor floor = open_checkpoint_floor(store_, root_key_);
    auto rows = read_remote_apply_checkpoints(store_, open_checkpoints_sql,
                                              {root_, now_, pin_id(), pin_attempt(), removal_list_, sql::null,
                                               floor.from_rowid, floor.open_before});
    if (!rows) return Fail(rows.error());
    std::vector<std::string> collected;
    for (const RemoteApplyCheckpointRecord& row : *rows) {
      if (!may_resume_removal(row)) continue;
      auto held = item_held(row.item_id);
      if (!held) return Fail(held.error());
      if (*held) continue;
      if (collected.size() == max_open_remote_apply_checkpoints)
        return broken_stored_data("more than 512 open remote-apply checkpoints");
      collected.push_back(row.operation_id);
    }
    return collected;
  }

  // A removal that has not started its effect waits for the gate; one that
  // has must still be named by the caller.
  bool may_resume_removal(const RemoteApplyCheckpointRecord& row) const {
    if (row.effect != RemoteApplyEffect::remove_same_link) return true;
    if (!filter_.gated_effects_permitted() && row.phase != RemoteApplyPhase::effect_started &&
        row.phase != RemoteApplyPhase::platform_acknowledged)
      return false;
    return filter_.allows(row.operation_id, row.attempt_number);
  }

  // Sealed directory delete, outstanding native echo acknowledgement or a
  // pending editor rename: the item is someone else's business for now.
  std::expected<bool, StoreError> item_held(const std::string& item_id) {
    auto sealed = find_sealed_ancestor_delete_sequence(store_, root_key_, item_id);
    if (!sealed) return Fail(sealed.error());
    if (*sealed) return true;
    auto ack = find_eligible_native_echo_ack_for_item(store_, root_key_, item_id);
    if (!ack) return Fail(ack.error());
    if (*ack) return true;
    auto rename = item_has_pending_editor_rename(store_, root_key_, item_id);
    if (!rename) return Fail(rename.error());
    return *rename;
  }

  std::expected<std::optional<RemoteApplyCheckpointRecord>, StoreError> next_open_checkpoint(const std::string& ids) {
    const OpenCheckpointFloor floor = open_checkpoint_floor(store_, root_key_);
    auto rows = read_remote_apply_checkpoints(store_, next_open_checkpoint_sql,
                                              {root_, now_, pin_id(), pin_attempt(), removal_list_, ids,
                                               floor.from_rowid, floor.open_before});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  }

  // Some claim result to return, or none when every collected checkpoint was
  // superseded and the candidate scan should run.
  std::expected<std::optional<RemoteApplyClaim>, StoreError> resume_loop(const std::vector<std::string>& collected) {
    const std::string ids = json_string_array(collected);
    for (std::size_t remaining = collected.size(); remaining > 0; --remaining) {
      auto next = next_open_checkpoint(ids);
      if (!next) return Fail(next.error());
      if (!*next) break;
      auto resumed = resume_or_retire(**next);
      if (!resumed) return Fail(resumed.error());
      if (*resumed) return resumed;
    }
    return std::nullopt;
  }

  // Resumes the checkpoint, or retires it (none) when a newer remote revision
  // replaced it before its effect started.
  std::expected<std::optional<RemoteApplyClaim>, StoreError> resume_or_retire(const RemoteApplyCheckpointRecord& c) {
    for (std::uint64_t v : {c.attempt_number, c.revision, c.identity_generation})
      if (!sql::fits_integer(v)) return Fail(StoreError::invalid_input("checkpoint number out of range"));

    auto newer = exists(newer_pending_sql, {root_, c.item_id, c.revision});
    if (!newer) return Fail(newer.error());
    auto applying = exists(conflict_applying_sql, {root_, c.item_id, c.operation_id});
    if (!applying) return Fail(applying.error());
    const bool before_effect = c.phase <= RemoteApplyPhase::handle_inspected;

    // A conflict that already moved to applying this original must be
    // finished, not dropped.
    if (*newer && before_effect && !*applying) {
      auto retired = retire_superseded(c);
      if (!retired) return Fail(retired.error());
      return std::nullopt;
    }
    const bool resume_as_is = *newer && before_effect;
    auto was_waiting = resume_as_is ? std::expected<bool, StoreError>(false) : resume_attempt(c);
    if (!was_waiting) return Fail(was_waiting.error());
    auto lease = prepare_remote_apply_lease(store_, root_key_, c, probe_);
    if (!lease) return Fail(lease.error());
    if (*was_waiting) notices_.push_back({c.attempt_number, remote_apply_notice_running});
    return finish(RemoteApplyClaimOutcome::resumed, std::move(*lease));
  }

  std::expected<void, StoreError> retire_superseded(const RemoteApplyCheckpointRecord& c) {
    auto superseded =
        write_one(supersede_checkpoint_sql, remote_apply_checkpoint_key(root_key_, c), "checkpoint supersession");
    if (!superseded) return Fail(superseded.error());
    auto restored = write_one(restore_link_generation_sql,
                              {root_, c.item_id, c.link_token.bytes(), c.identity_generation}, "link generation restore");
    if (!restored) return Fail(restored.error());
    auto cancelled = write_one(cancel_superseded_attempt_sql, {root_, c.operation_id, c.attempt_number},
                               "superseded attempt cancellation");
    if (!cancelled) return Fail(cancelled.error());
    notices_.push_back({c.attempt_number, remote_apply_notice_superseded});
    return {};
  }

  // Puts a waiting attempt back to running; true when it was waiting.
  std::expected<bool, StoreError> resume_attempt(const RemoteApplyCheckpointRecord& c) {
    auto state = conn_.query_single_row(operation_read_sql::attempt_state, {root_, c.operation_id, c.attempt_number}, attempt_state_of);
    if (!state) return Fail(store_row_failure(StoreOperation::load, state.error(), "claimed attempt"));
    if (*state == AttemptState::running) return false;
    if (*state != AttemptState::waiting_retry)
      return broken_stored_data("resumed attempt in state " + std::string(word(*state)));
    auto resumed = write_one(resume_waiting_attempt_sql, {root_, c.operation_id, c.attempt_number}, "attempt resume");
    if (!resumed) return Fail(resumed.error());
    return true;
  }

  // ---- the candidate scan ----

  // What a scan that claims nothing answers, decided as of the scan's start.
  // Its reads walk the whole tree and task list of the root, so they wait
  // until the answer is needed: at the end of a scan without a claim, or
  // before the scan's first write (the only one that can precede the end is
  // the cancellation of stale siblings).
  std::expected<RemoteApplyClaimOutcome, StoreError> fallback_outcome() {
    if (!fallback_) {
      auto decided = decide_fallback();
      if (!decided) return Fail(decided.error());
      fallback_ = *decided;
    }
    return *fallback_;
  }

  std::expected<RemoteApplyClaimOutcome, StoreError> decide_fallback() {
    auto unmaterialized = exists(unmaterialized_item_sql, {root_});
    if (!unmaterialized) return Fail(unmaterialized.error());
    if (*unmaterialized) return RemoteApplyClaimOutcome::placeholder_work_pending;
    auto admissible = create_placeholder_task_ready(store_, root_key_, now_);
    if (!admissible) return Fail(admissible.error());
    if (*admissible) return RemoteApplyClaimOutcome::placeholder_work_pending;
    auto child = has_pending_business_child_placeholder(store_, root_key_);
    if (!child) return Fail(child.error());
    if (*child) return RemoteApplyClaimOutcome::placeholder_work_pending;
    return RemoteApplyClaimOutcome::idle;
  }

  std::expected<RemoteApplyClaim, StoreError> scan_candidates() {
    std::optional<RemoteApplyCandidate> cursor;
    for (;;) {
      // A whole page is read before any check runs: no statement stays open
      // across the calls into the other stores.
      auto page = read_remote_apply_candidate_page(store_, root_key_, cursor);
      if (!page) return Fail(page.error());
      if (page->empty()) break;
      for (const RemoteApplyCandidate& candidate : *page) {
        auto claimed = examine(candidate);
        if (!claimed) return Fail(claimed.error());
        if (*claimed) return std::move(**claimed);
      }
      cursor = page->back();
    }
    if (refresh_seen_) return finish(RemoteApplyClaimOutcome::refresh_deferred);
    auto fallback = fallback_outcome();
    if (!fallback) return Fail(fallback.error());
    return finish(*fallback);
  }

  // The claimed result, or none to go on with the next candidate. Each step
  // answers none when the candidate is not for now.
  std::expected<std::optional<RemoteApplyClaim>, StoreError> examine(const RemoteApplyCandidate& candidate) {
    auto task = candidate_task(candidate);
    if (!task || !*task) return failed_or_skipped(task);
    const CandidateTask& t = **task;
    auto tombstone_task_eligible = admitted(t);
    if (!tombstone_task_eligible || !*tombstone_task_eligible) return failed_or_skipped(tombstone_task_eligible);
    auto stale = cancelled_as_stale(t);
    if (!stale) return Fail(stale.error());
    if (*stale) return std::nullopt;
    auto facts = item_facts(t.item_id, t.revision, **tombstone_task_eligible);
    if (!facts || !*facts) return failed_or_skipped(facts);
    auto takeover = conflict_takeover(t, **facts);
    if (!takeover || !*takeover) return failed_or_skipped(takeover);
    auto token = ready_link(t, **facts, **takeover);
    if (!token || !*token) return failed_or_skipped(token);
    return lease_candidate(candidate, t, **facts, **takeover, **token);
  }

  // The failure of a step, or none for a step that passed the candidate over.
  template <class T>
  static std::expected<std::optional<RemoteApplyClaim>, StoreError> failed_or_skipped(
      const std::expected<std::optional<T>, StoreError>& step) {
    if (!step) return Fail(step.error());
    return std::nullopt;
  }

  // The stored candidate's task: its item and revision, and its effect when
  // it is a remote apply whose item nothing else holds.
  std::expected<std::optional<CandidateTask>, StoreError> candidate_task(const RemoteApplyCandidate& candidate) {
    if (!candidate.expected_revision || *candidate.expected_revision < 0)
      return broken_stored_data("candidate without an expected revision");
    auto operation = OperationId::from(candidate.operation_id);
    if (!operation) return Fail(StoreError::journal("invalid_identifier", "candidate operation id"));
    auto decoded = decode_candidate_payload(candidate.payload);
    if (!decoded) return Fail(decoded.error());
    auto item = single_identity(candidate.affected_identities);
    if (!item) return Fail(item.error());

    auto sealed = find_sealed_ancestor_delete_sequence(store_, root_key_, *item);
    if (!sealed) return Fail(sealed.error());
    if (*sealed) return std::nullopt;
    auto ack = find_eligible_native_echo_ack_for_item(store_, root_key_, *item);
    if (!ack) return Fail(ack.error());
    if (*ack || !*decoded) return std::nullopt;
    return CandidateTask{std::move(*operation), std::move(*item), *candidate.expected_revision,
                         checkpoint_effect((*decoded)->effect)};
  }

  // Whether the caller's gates, a pending rename and, for a removal, the
  // item's children and tombstone let the candidate be claimed now; when
  // they do, whether its tombstone task is the eligible removal of an item
  // that left the tree.
  std::expected<std::optional<bool>, StoreError> admitted(const CandidateTask& t) {
    if (t.effect == RemoteApplyEffect::refresh_resident) {
      auto named = refresh_named_by_caller(t.operation_id.view());
      if (!named) return Fail(named.error());
      if (!*named) return std::nullopt;
    } else if (t.effect == RemoteApplyEffect::remove_same_link && pin_) {
      return std::nullopt;
    }
    auto rename = item_has_pending_editor_rename(store_, root_key_, t.item_id);
    if (!rename) return Fail(rename.error());
    if (*rename) return std::nullopt;
    if (t.effect != RemoteApplyEffect::remove_same_link) return false;

    auto children = folder_link_has_local_children(store_, root_key_, t.item_id);
    if (!children) return Fail(children.error());
    if (*children) return std::nullopt;
    auto eligible = load_eligible_remote_tombstone_task(store_, root_key_, t.item_id, t.operation_id, t.revision);
    if (!eligible) return Fail(eligible.error());
    auto current = exists(tombstone_current_sql, {root_, t.item_id, t.revision, t.operation_id.view()});
    if (!current) return Fail(current.error());
    if (!*eligible && !*current) return std::nullopt;
    return *eligible;
  }

  // A refresh is gated, and its next attempt must be one the caller named.
  std::expected<bool, StoreError> refresh_named_by_caller(std::string_view op) {
    if (!filter_.gated_effects_permitted()) return false;
    if (filter_.all_targets()) return true;
    auto latest = conn_.query_single_row(max_attempt_sql, {root_, op}, [](const sql::Row& row) { return row.opt_i64(0); });
    if (!latest) return Fail(store_db_failure(StoreOperation::load, latest.error()));
    const std::int64_t max = latest->value_or(0);
    if (max < 0) return broken_stored_data("negative attempt number");
    return filter_.allows(op, static_cast<std::uint64_t>(max) + 1);
  }

  // True when the item was already applied past the candidate's revision and
  // the candidate was cancelled with its other stale siblings.
  std::expected<bool, StoreError> cancelled_as_stale(const CandidateTask& t) {
    auto superseded = item_applied_past_revision(store_, root_key_, t.item_id, t.revision);
    if (!superseded) return Fail(superseded.error());
    if (!*superseded) return false;
    auto fallback = fallback_outcome();
    if (!fallback) return Fail(fallback.error());
    auto stale = cancel_superseded_remote_apply_siblings(store_, root_key_, t.item_id, t.operation_id);
    if (!stale) return Fail(stale.error());
    if (*stale) notices_.push_back({0, remote_apply_notice_superseded});
    return *stale;
  }

  std::expected<std::optional<ItemFacts>, StoreError> item_facts(const std::string& item_id, std::int64_t revision,
                                                                 bool tombstone_task_eligible) {
    auto facts = sql::optional_row(
        conn_.query_single_row(item_facts_sql, {root_, item_id, revision, tombstone_task_eligible}, item_facts_of));
    if (!facts) return Fail(store_row_failure(StoreOperation::load, facts.error(), "claim item facts"));
    return std::move(*facts);
  }

  // A dirty item is claimed only to take over its durable local copy or its
  // metadata-only conflict.
  std::expected<std::optional<ConflictTakeover>, StoreError> conflict_takeover(const CandidateTask& t,
                                                                              const ItemFacts& facts) {
    ConflictTakeover takeover;
    if (facts.local_change_sequence) {
      const std::vector<sql::Param> params = {root_, t.item_id, t.operation_id.view(), t.revision};
      auto local_copy = first_conflict_id(conflict_read_sql::find_durable_conflict_ready_for_apply, params);
      if (!local_copy) return Fail(local_copy.error());
      takeover.local_copy = std::move(*local_copy);
      auto metadata = first_conflict_id(conflict_read_sql::find_open_metadata_conflict_detected, params);
      if (!metadata) return Fail(metadata.error());
      takeover.metadata = std::move(*metadata);
    }
    if (facts.dirty() && !takeover.local_copy && !takeover.metadata) return std::nullopt;
    return takeover;
  }

  std::expected<std::optional<std::string>, StoreError> first_conflict_id(std::string_view sql, sql::Params params) {
    auto ids = conn_.query_rows(sql, params, [](const sql::Row& row) { return row.text(0); });
    if (!ids) return Fail(store_db_failure(StoreOperation::load, ids.error()));
    if (ids->empty()) return std::nullopt;
    return std::move(ids->front());
  }

  // The link token the apply is leased under, once the link, the item's
  // local objects and (for a refresh) the pending content are as a claim
  // needs them.
  std::expected<std::optional<LinkToken>, StoreError> ready_link(const CandidateTask& t, const ItemFacts& facts,
                                                                 const ConflictTakeover& takeover) {
    auto token = LinkToken::from_bytes(facts.link_token);
    if (!token || !facts.state_generation || facts.link_generation != *facts.state_generation) return std::nullopt;

    // With a durable local copy the original's local object is expected to
    // be unsettled: that is the edit the copy preserved.
    if (!(facts.dirty() && !takeover.metadata)) {
      auto unsettled = item_link_has_unsettled_object(store_, root_key_, t.item_id, token->bytes());
      if (!unsettled) return Fail(unsettled.error());
      if (*unsettled) return std::nullopt;
    }
    if (t.effect == RemoteApplyEffect::refresh_resident) {
      refresh_seen_ = true;
      if (!pending_content_matches_tree(facts)) return std::nullopt;
    }
    return *token;
  }

  static bool pending_content_matches_tree(const ItemFacts& facts) {
    if (!facts.tree_size || *facts.tree_size <= 0 || !facts.tree_content_hash || !facts.pending_content_fingerprint)
      return false;
    auto tree_hash = parse_content_hash_hex(*facts.tree_content_hash);
    auto pending = parse_content_hash_hex(*facts.pending_content_fingerprint);
    if (!tree_hash || !pending || *tree_hash != *pending) return false;
    return facts.pending_content_version && *facts.pending_content_version >= 0;
  }

  // Leases the candidate's next attempt, or none when the journal gives no
  // lease.
  std::expected<std::optional<RemoteApplyClaim>, StoreError> lease_candidate(const RemoteApplyCandidate& candidate,
                                                                            const CandidateTask& t,
                                                                            const ItemFacts& facts,
                                                                            const ConflictTakeover& takeover,
                                                                            const LinkToken& token) {
    if (facts.link_generation < 1) return broken_stored_data("link identity generation below 1");
    auto download_blocked = held_up_by_download_traffic(t.operation_id.view(), t.effect);
    if (!download_blocked) return Fail(download_blocked.error());

    auto lease = lease_remote_apply_attempt(store_, root_key_, t.operation_id, now_);
    // The journal's refusals already carry the journal category; its
    // database failures (a lock lost to a racing claim) stay database ones.
    if (!lease) return Fail(lease.error());
    if (!*lease) return std::nullopt;
    return claim(candidate, t, token, facts, takeover, *download_blocked, **lease);
  }

  // The predicate names a refresh task whose payload effect is
  // "RefreshResident"; for a candidate of any other effect it is false, and
  // the long statement is not run.
  std::expected<bool, StoreError> held_up_by_download_traffic(std::string_view op, RemoteApplyEffect effect) {
    if (effect != RemoteApplyEffect::refresh_resident) return false;
    // Built once: the text is the same for every candidate, so the cache
    // keeps one compiled copy.
    static const std::string download_sql = "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task WHERE"
                                            " task.root_key=?1 AND task.operation_id=?2 AND " +
                                            refresh_resident_task_predicate_sql("task") + ")";
    auto blocked = conn_.query_i64(download_sql, {root_, op});
    if (!blocked) return Fail(store_db_failure(StoreOperation::load, blocked.error()));
    return *blocked != 0;
  }

  // The writes of a claim: the link's generation goes up, a conflict it
  // takes over moves to applying the original, and the checkpoint and its
  // lease are stored.
  std::expected<std::optional<RemoteApplyClaim>, StoreError> claim(const RemoteApplyCandidate& candidate,
                                                                  const CandidateTask& t, const LinkToken& token,
                                                                  const ItemFacts& facts,
                                                                  const ConflictTakeover& takeover,
                                                                  bool download_blocked,
                                                                  const RemoteApplyAttemptLease& lease) {
    if (lease.operation_id != t.operation_id.view() || lease.idempotency_key != candidate.idempotency_key ||
        lease.expected_revision != std::optional<std::uint64_t>(static_cast<std::uint64_t>(t.revision)) ||
        lease.affected_identities != std::vector<std::string>{t.item_id})
      return broken_stored_data("lease does not name the candidate");
    if (!sql::fits_integer(lease.attempt_number)) return Fail(StoreError::invalid_input("attempt number out of range"));

    auto generation = advance_link_generation(t.item_id, token, facts.link_generation);
    if (!generation) return Fail(generation.error());
    auto taken = take_over_conflict(t, takeover);
    if (!taken) return Fail(taken.error());

    auto checkpoint = insert_checkpoint(candidate, t, token, *generation, facts.content_presence, lease);
    if (!checkpoint) return Fail(checkpoint.error());
    auto prepared = prepare_remote_apply_lease(store_, root_key_, *checkpoint, probe_);
    if (!prepared) return Fail(prepared.error());
    if (download_blocked) {
      auto marked =
          conn_.execute(mark_download_blocked_sql, {root_, t.operation_id.view(), checkpoint->attempt_number});
      if (!marked) return Fail(store_db_failure(StoreOperation::write, marked.error()));
      if (*marked > 1) return broken_stored_data("download block marked more than one attempt");
    }
    notices_.push_back({checkpoint->attempt_number, remote_apply_notice_running});
    return finish(RemoteApplyClaimOutcome::claimed, std::move(*prepared));
  }

  // The new generation of the item's link.
  std::expected<std::int64_t, StoreError> advance_link_generation(const std::string& item_id, const LinkToken& token,
                                                                  std::int64_t generation) {
    if (generation == std::numeric_limits<std::int64_t>::max())
      return Fail(StoreError::invalid_input("link identity generation overflows"));
    auto advanced =
        write_one(advance_link_sql, {generation + 1, root_, item_id, token.bytes(), generation}, "link generation advance");
    if (!advanced) return Fail(advanced.error());
    return generation + 1;
  }

  std::expected<void, StoreError> take_over_conflict(const CandidateTask& t, const ConflictTakeover& takeover) {
    if (takeover.local_copy) {
      const std::string& conflict = *takeover.local_copy;
      auto r = write_one(local_copy_record_sql, {root_, conflict, t.operation_id.view()}, "conflict record move");
      if (!r) return Fail(r.error());
      auto g =
          write_one(local_copy_generation_sql, {root_, conflict, t.operation_id.view()}, "conflict generation move");
      if (!g) return Fail(g.error());
      return write_one(local_copy_state_sql, {root_, t.item_id}, "conflict state move");
    }
    if (takeover.metadata) {
      const std::string& conflict = *takeover.metadata;
      auto r =
          write_one(metadata_conflict_record_sql, {root_, conflict, t.operation_id.view()}, "conflict record move");
      if (!r) return Fail(r.error());
      return write_one(metadata_conflict_state_sql, {root_, t.item_id, conflict}, "conflict state move");
    }
    return {};
  }

  std::expected<RemoteApplyCheckpointRecord, StoreError> insert_checkpoint(const RemoteApplyCandidate& candidate,
                                                                           const CandidateTask& t,
                                                                           const LinkToken& token,
                                                                           std::int64_t generation,
                                                                           ContentPresence presence,
                                                                           const RemoteApplyAttemptLease& lease) {
    RemoteApplyCheckpointRecord values;
    values.operation_id = std::string(t.operation_id.view());
    values.idempotency_key = candidate.idempotency_key;
    values.item_id = t.item_id;
    values.attempt_number = lease.attempt_number;
    values.revision = static_cast<std::uint64_t>(t.revision);
    values.link_token = token;
    values.identity_generation = static_cast<std::uint64_t>(generation);
    values.effect = t.effect;
    values.expected_prior_presence = presence;
    values.phase = RemoteApplyPhase::running_lease;
    auto record = build_remote_apply_checkpoint(std::move(values));
    if (!record) return broken_stored_data("new checkpoint does not form a record");
    auto inserted = conn_.execute(insert_checkpoint_sql, remote_apply_checkpoint_key(root_key_, *record));
    if (!inserted) return Fail(store_db_failure(StoreOperation::write, inserted.error()));
    return std::move(*record);
  }

  // None when the document decodes but is not the remote-apply metadata
  // payload (such a candidate is skipped, not refused).
  static std::expected<std::optional<RemoteApplyTask>, StoreError> decode_candidate_payload(const std::string& text) {
    auto doc = json::read<StoredOperationPayloadDocument>(text);
    if (!doc) return broken_stored_data("candidate payload: " + doc.error().describe());
    const auto* metadata = std::get_if<MetadataPayload>(&doc->payload);
    if (!metadata || !metadata->task.remote_apply()) return std::nullopt;
    return *metadata->task.remote_apply();
  }

  static std::expected<std::string, StoreError> single_identity(const std::string& text) {
    auto doc = json::parse(text);
    if (!doc || !doc->is_array() || doc->items().size() != 1 || !doc->items()[0].is_string())
      return broken_stored_data("candidate affected identities are not exactly one item id");
    return std::string(doc->items()[0].text());
  }

  static RemoteApplyEffect checkpoint_effect(RemoteApplyTaskEffect e) {
    switch (e) {
      case RemoteApplyTaskEffect::update_online_only: return RemoteApplyEffect::update_online_only;
      case RemoteApplyTaskEffect::invalidate_online_only: return RemoteApplyEffect::invalidate_online_only;
      case RemoteApplyTaskEffect::refresh_resident: return RemoteApplyEffect::refresh_resident;
      case RemoteApplyTaskEffect::relocate_same_link: return RemoteApplyEffect::relocate_same_link;
      case RemoteApplyTaskEffect::remove_same_link: return RemoteApplyEffect::remove_same_link;
      case RemoteApplyTaskEffect::dehydrate_residency: return RemoteApplyEffect::dehydrate_residency;
    }
    return RemoteApplyEffect::update_online_only;
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_key_;
  std::string_view root_;  // the same key as the text statements bind
  std::int64_t now_;
  const std::optional<RemoteApplyRemovalPin>& pin_;
  const RemoteApplyClaimFilter& filter_;
  RemoteApplyLeaseProbe probe_;
  std::string removal_list_;
  std::vector<RemoteApplyNotice> notices_;
  bool refresh_seen_ = false;
  std::optional<RemoteApplyClaimOutcome> fallback_;
};

}  // namespace

std::expected<std::vector<RemoteApplyCandidate>, StoreError> read_remote_apply_candidate_page(
    StateStore& store, const RootKey& root_key, const std::optional<RemoteApplyCandidate>& after) {
  const sql::Param p2 = after ? sql::Param(after->priority_order) : sql::Param(sql::null);
  const sql::Param p3 = after ? sql::Param(after->created_order) : sql::Param(sql::null);
  const sql::Param p4 = after ? sql::Param(after->operation_id) : sql::Param(sql::null);
  const std::string floors = remote_apply_lane_floors_param(store, root_key);
  auto rows = store.connection().query_rows(candidate_page_sql, {root_key.view(), p2, p3, p4, floors},
                                            read_remote_apply_candidate);
  if (!rows) return Fail(store_db_failure(StoreOperation::load, rows.error()));
  return std::move(*rows);
}

sql::Result<RemoteApplyCandidate> read_remote_apply_candidate(const sql::Row& row) {
  RemoteApplyCandidate c;
  sql::RowColumns columns(row);
  columns(c.operation_id)(c.idempotency_key)(c.expected_revision)(c.payload)(c.affected_identities);
  columns(c.created_order)(c.priority_order);
  return columns.finish(std::move(c));
}

std::expected<RemoteApplyClaim, StoreError> claim_remote_apply_batch(StateStore& store, const RootKey& root_key,
                                                                    std::int64_t now_unix_ms,
                                                                    const std::optional<RemoteApplyRemovalPin>& removal_pin,
                                                                    const RemoteApplyClaimFilter& filter,
                                                                    RemoteApplyLeaseProbe lease_probe) {
  if (now_unix_ms < 0) return Fail(StoreError::invalid_input("negative clock"));
  if (removal_pin && removal_pin->attempt_number < 0)
    return Fail(StoreError::invalid_input("negative pinned attempt number"));
  return Claim(store, root_key, now_unix_ms, removal_pin, filter, lease_probe).run();
}

}  // namespace velmora::core
