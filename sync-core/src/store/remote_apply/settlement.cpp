#include "store/remote_apply/settlement.h"

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/conflicts/conflict_reads.h"
#include "store/conflicts/conflict_replan.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"
#include "store/item_runtime/resident_range_statements.h"
#include "store/local_objects/remote_apply_replacement.h"
#include "store/local_objects/remote_remove_retirement.h"

namespace velmora::core {
namespace {

// Statements that name the checkpoint by every identifying column bind the
// ten values of `remote_apply_checkpoint_key`.

constexpr std::string_view newer_pending_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states WHERE root_key=?1 AND item_id=?2 AND pending_revision>?3 AND "
    "pending_remote_action<>'none')";

constexpr std::string_view scope_fenced_sql =
    "SELECT EXISTS(SELECT 1 FROM conflict_records WHERE root_key=?1 AND item_id=?2 AND apply_operation_id=?3 AND "
    "conflict_kind='recovery_required' AND conflict_state='blocked_preserving_original' AND blocking_reason IN "
    "('scope_removed','scope_read_only') AND pending_revision=?4)";

// A preserved conflict whose claim must be handed back: the local side moved
// on (another local change) or the remote side did (a newer revision) before
// the effect started.
constexpr std::string_view applying_conflict_sql =
    "SELECT c.conflict_id FROM conflict_records c JOIN item_runtime_states s ON s.root_key=c.root_key AND "
    "s.item_id=c.item_id JOIN remote_apply_checkpoints k ON k.root_key=c.root_key AND "
    "k.operation_id=c.apply_operation_id WHERE c.root_key=?1 AND c.apply_operation_id=?2 AND c.item_id=?5 AND "
    "k.idempotency_key=?3 AND k.attempt_number=?4 AND k.item_id=?5 AND k.revision=?6 AND k.link_token=?7 AND "
    "k.identity_generation=?8 AND k.effect=?9 AND k.expected_prior_presence=?10 AND k.phase IN "
    "('running_lease','cache_committed','handle_inspected') AND k.terminal_disposition IS NULL AND "
    "c.conflict_state='applying_remote_original' AND s.conflict_state='applying_remote_original' AND "
    "s.local_mutation_state<>'clean' AND (c.frozen_local_sequence IS NOT s.local_change_sequence OR "
    "c.pending_revision>?6) ORDER BY c.conflict_id LIMIT 2";

constexpr std::string_view hand_back_checkpoint_sql =
    "UPDATE remote_apply_checkpoints SET terminal_disposition='superseded_newer_revision' WHERE root_key=?1 AND "
    "operation_id=?2 AND phase IN ('running_lease','cache_committed','handle_inspected') AND "
    "terminal_disposition IS NULL";

// The claim raised the link one generation above the item's; going back is
// only possible while the item still records its own.
constexpr std::string_view hand_back_link_sql =
    "UPDATE platform_item_links SET identity_generation=(SELECT s.platform_identity_generation FROM "
    "item_runtime_states s WHERE s.root_key=?1 AND s.item_id=?2) WHERE root_key=?1 AND item_id=?2 AND "
    "link_token=?3 AND identity_generation=?4 AND link_state='present' AND EXISTS(SELECT 1 FROM "
    "item_runtime_states s WHERE s.root_key=?1 AND s.item_id=?2 AND s.platform_identity_generation IS NOT NULL)";

constexpr std::string_view hand_back_conflict_sql =
    "UPDATE conflict_records SET conflict_state='local_copy_durable' WHERE root_key=?1 AND conflict_id=?2 AND "
    "conflict_state='applying_remote_original'";

constexpr std::string_view hand_back_generation_sql =
    "UPDATE conflict_generations SET generation_state='local_copy_durable' WHERE root_key=?1 AND conflict_id=?2 AND "
    "generation=(SELECT active_tail_generation FROM conflict_records WHERE root_key=?1 AND conflict_id=?2) AND "
    "generation_state='applying_remote_original'";

constexpr std::string_view hand_back_state_sql =
    "UPDATE item_runtime_states SET conflict_state='local_copy_durable' WHERE root_key=?1 AND item_id=?2 AND "
    "conflict_state='applying_remote_original' AND local_mutation_state<>'clean'";

// An acknowledged checkpoint is set back to "effect_started": the effect may
// be on disk but was never committed by the writer.
constexpr std::string_view end_checkpoint_sql =
    "UPDATE remote_apply_checkpoints SET phase='effect_started',terminal_disposition=?11 WHERE root_key=?1 AND "
    "operation_id=?2 AND idempotency_key=?3 AND attempt_number=?4 AND item_id=?5 AND revision=?6 AND "
    "link_token=?7 AND identity_generation=?8 AND effect=?9 AND expected_prior_presence=?10 AND phase IN "
    "('effect_started','platform_acknowledged') AND terminal_disposition IS NULL AND (?12=1 OR EXISTS(SELECT 1 "
    "FROM platform_item_links l WHERE l.root_key=?1 AND l.item_id=?5 AND l.link_token=?7 AND "
    "l.identity_generation=?8 AND l.link_state='present'))";

// A scope fence may already have unbound the link; it still gets its
// generation back.
constexpr std::string_view restore_link_generation_sql =
    "UPDATE platform_item_links SET identity_generation=(SELECT s.platform_identity_generation FROM "
    "item_runtime_states s WHERE s.root_key=?1 AND s.item_id=?2) WHERE root_key=?1 AND item_id=?2 AND "
    "link_token=?3 AND identity_generation=?4 AND (link_state='present' OR (?5=1 AND link_state='unbound')) AND "
    "EXISTS(SELECT 1 FROM item_runtime_states s WHERE s.root_key=?1 AND s.item_id=?2 AND "
    "s.platform_identity_generation IS NOT NULL AND s.platform_identity_generation IN (?4,?4-1))";

constexpr std::string_view end_attempt_sql =
    "UPDATE operation_attempts SET state=?4,finished_unix_ms=COALESCE(started_unix_ms,finished_unix_ms),"
    "failure_category=?5 WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND state IN "
    "('running','waiting_retry')";

// The context the lease stored with the acknowledged checkpoint; the
// replacement of an overtaken apply is proven against it.
constexpr std::string_view acknowledged_prepared_context_sql =
    "SELECT prepared_context_json FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2 AND "
    "attempt_number=?3 AND phase='platform_acknowledged' AND terminal_disposition IS NULL";

constexpr std::string_view replaced_file_link_sql =
    "UPDATE platform_item_links SET last_validated_usn=?5 WHERE root_key=?1 AND item_id=?2 AND "
    "platform_local_identity=?6 AND link_token=?3 AND identity_generation=?4 AND link_state='present'";

constexpr std::string_view item_has_unreplaced_object_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects WHERE root_key=?1 AND linked_item_id=?2 AND lifecycle<>'replaced')";

constexpr std::string_view write_removed_sql =
    "UPDATE item_runtime_states SET applied_revision=?3,remote_lifecycle='tombstoned',placeholder_presence='missing',"
    "observed_placeholder_presence='missing',content_presence='online_only',content_version=NULL,"
    "content_bound_revision=NULL,content_fingerprint=NULL,platform_identity_generation=?4 WHERE root_key=?1 AND "
    "item_id=?2";

constexpr std::string_view unbind_link_sql =
    "UPDATE platform_item_links SET link_state='unbound' WHERE root_key=?1 AND item_id=?2 AND link_token=?3 AND "
    "identity_generation=?4 AND link_state='present'";

constexpr std::string_view write_resident_sql =
    "UPDATE item_runtime_states SET applied_revision=?3,remote_lifecycle='active',placeholder_presence='present',"
    "content_presence='resident',content_version=?5,content_bound_revision=?3,content_fingerprint=?6,"
    "platform_identity_generation=?4 WHERE root_key=?1 AND item_id=?2";

constexpr std::string_view insert_whole_range_sql = resident_range_sql::insert_whole;

constexpr std::string_view write_rebound_sql =
    "UPDATE item_runtime_states SET applied_revision=?3,content_bound_revision=?3,platform_identity_generation=?4 "
    "WHERE root_key=?1 AND item_id=?2 AND content_version IS NOT NULL AND content_bound_revision IS NOT NULL AND "
    "content_fingerprint IS NOT NULL";

constexpr std::string_view rebind_ranges_sql = resident_range_sql::restamp;

constexpr std::string_view write_online_only_sql =
    "UPDATE item_runtime_states SET applied_revision=?3,remote_lifecycle='active',placeholder_presence='present',"
    "content_presence='online_only',content_version=NULL,content_bound_revision=NULL,content_fingerprint=NULL,"
    "platform_identity_generation=?4 WHERE root_key=?1 AND item_id=?2";

constexpr std::string_view delete_ranges_sql = resident_range_sql::delete_all;

// The operation planned for the newer revision that the metadata-only
// conflict is handed to: untouched, and about this item alone.
constexpr std::string_view conflict_successor_sql =
    "SELECT t.operation_id FROM operation_tasks t JOIN operation_attempts a ON a.root_key=t.root_key AND "
    "a.operation_id=t.operation_id AND a.attempt_number=0 WHERE t.root_key=?1 AND t.expected_revision=?2 AND "
    "t.intent=?3 AND t.idempotency_key=t.operation_id AND CASE WHEN json_valid(t.affected_identities) THEN "
    "json_type(t.affected_identities)='array' AND json_array_length(t.affected_identities)=1 AND "
    "json_extract(t.affected_identities,'$[0]')=?4 ELSE 0 END AND a.state='pending' ORDER BY t.operation_id LIMIT 2";

constexpr std::string_view conflict_to_successor_sql =
    "UPDATE conflict_records SET conflict_state='detected',apply_operation_id=?3 WHERE root_key=?1 AND "
    "conflict_id=?2 AND conflict_state='applying_remote_original' AND apply_operation_id=?4";

constexpr std::string_view state_conflict_detected_sql =
    "UPDATE item_runtime_states SET local_mutation_state='clean',conflict_state='detected' WHERE root_key=?1 AND "
    "item_id=?2 AND conflict_state='applying_remote_original'";

constexpr std::string_view supersede_acknowledged_sql =
    "UPDATE remote_apply_checkpoints SET phase='platform_acknowledged',terminal_disposition="
    "'superseded_newer_revision' WHERE root_key=?1 AND operation_id=?2 AND phase='platform_acknowledged' AND "
    "terminal_disposition IS NULL";

bool record_is_valid(const RemoteApplyCheckpointRecord& r) {
  return build_remote_apply_checkpoint(r).has_value() && r.identity_generation >= 1 && sql::fits_integer(r.attempt_number) &&
         sql::fits_integer(r.revision) && sql::fits_integer(r.identity_generation) &&
         r.effect != RemoteApplyEffect::create_placeholder;
}

using Settled = std::expected<RemoteApplySettlement, StoreError>;
using Changed = std::expected<std::int64_t, StoreError>;
using Done = std::expected<void, StoreError>;

// The steps of one settlement: its statements bind the checkpoint's values.
class SettlementWrites {
 public:
  SettlementWrites(StateStore& store, const RootKey& root_key, const RemoteApplyCheckpointRecord& checkpoint)
      : store_(store), conn_(store.connection()), root_key_(root_key), root_(root_key.view()),
        checkpoint_(checkpoint), key_(remote_apply_checkpoint_key(root_key, checkpoint)),
        operation_(checkpoint.operation_id), item_(checkpoint.item_id), token_(sql::blob(checkpoint.link_token.view())),
        attempt_(static_cast<std::int64_t>(checkpoint.attempt_number)),
        revision_(static_cast<std::int64_t>(checkpoint.revision)),
        generation_(static_cast<std::int64_t>(checkpoint.identity_generation)) {}

 protected:
  Changed write(std::string_view sql_text, sql::Params params) {
    auto changed = conn_.execute(sql_text, params);
    if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
    return *changed;
  }

  // A write that must change exactly one row, else `moved` is the failure.
  Done write_one(std::string_view sql_text, sql::Params params, StoreError moved) {
    auto changed = write(sql_text, params);
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return std::unexpected(std::move(moved));
    return {};
  }

  std::expected<bool, StoreError> exists(std::string_view sql_text, sql::Params params) {
    auto found = conn_.query_i64(sql_text, params);
    if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
    return *found != 0;
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_key_;
  std::string_view root_;  // the same key as the text statements bind
  const RemoteApplyCheckpointRecord& checkpoint_;
  const std::vector<sql::Param> key_;
  std::string_view operation_;
  std::string_view item_;
  sql::Param token_;
  std::int64_t attempt_;
  std::int64_t revision_;
  std::int64_t generation_;
};

// How an unacknowledged claim ends: the attempt's state and category, the
// checkpoint's disposition and the answer.
struct Ending {
  AttemptState attempt_state = AttemptState::cancelled;
  AttemptFailureCategory failure_category = AttemptFailureCategory::remote_metadata_invalidated;
  std::string_view disposition;
  RemoteApplySettlement result = RemoteApplySettlement::cancelled;
  // A mismatch keeps the claim's generation: the placeholder on disk may
  // already carry it.
  bool restores_link_generation = true;
};

// A claim that ended without an acknowledged effect: abandoned, a mismatch,
// or a probe that writes nothing.
class UnacknowledgedSettlement : SettlementWrites {
 public:
  UnacknowledgedSettlement(StateStore& store, const RootKey& root_key, const RemoteApplyCheckpointRecord& checkpoint,
                           RemoteApplyOutcomeKind kind)
      : SettlementWrites(store, root_key, checkpoint), kind_(kind) {}

  std::expected<Kept<RemoteApplySettlement>, StoreError> decide() {
    auto newer = exists(newer_pending_sql, {root_, item_, revision_});
    if (!newer) return std::unexpected(newer.error());
    auto fenced = exists(scope_fenced_sql, {root_, item_, operation_, revision_});
    if (!fenced) return std::unexpected(fenced.error());
    auto conflicts = conn_.query_rows(applying_conflict_sql, key_, [](const sql::Row& r) { return r.text(0); });
    if (!conflicts) return std::unexpected(store_db_failure(StoreOperation::load, conflicts.error()));
    if (conflicts->size() > 1) return broken_stored_data("two conflicts apply one operation");

    if (kind_ == RemoteApplyOutcomeKind::abandoned && !conflicts->empty()) {
      auto handed = hand_back_conflict(conflicts->front(), *newer);
      if (!handed) return std::unexpected(handed.error());
      return keep(RemoteApplySettlement::cancelled);
    }
    if (kind_ == RemoteApplyOutcomeKind::probe)
      return drop(*newer ? RemoteApplySettlement::newer_pending : RemoteApplySettlement::unchanged);
    auto ending = choose_ending(*fenced, *newer);
    if (!ending) return drop(RemoteApplySettlement::unchanged);
    auto ended = end_claim(*ending, *fenced);
    if (!ended) return std::unexpected(ended.error());
    return keep(ending->result);
  }

 private:
  // Hands the preserved conflict back before its original was touched.
  Done hand_back_conflict(std::string_view conflict_id, bool newer_pending) {
    struct Step {
      std::string_view sql_text;
      std::vector<sql::Param> params;
    };
    const Step steps[] = {
        {hand_back_checkpoint_sql, {root_, operation_}},
        {hand_back_link_sql, {root_, item_, token_, generation_}},
        {end_attempt_sql, {root_, operation_, attempt_, word(AttemptState::cancelled),
                           word(AttemptFailureCategory::remote_metadata_invalidated)}},
        {hand_back_conflict_sql, {root_, conflict_id}},
        {hand_back_generation_sql, {root_, conflict_id}},
        {hand_back_state_sql, {root_, item_}},
    };
    for (const auto& step : steps) {
      auto handed = write_one(step.sql_text, step.params,
                              StoreError::invalid_stored_data("conflict hand-back statement moved"));
      if (!handed) return handed;
    }
    if (!newer_pending) return {};
    auto replanned = replan_conflict_after_newer_revision(store_, root_key_, conflict_id);
    if (!replanned) return std::unexpected(replanned.error());
    return {};
  }

  std::optional<Ending> choose_ending(bool scope_fenced, bool newer_pending) const {
    if (kind_ == RemoteApplyOutcomeKind::mismatch)
      return Ending{AttemptState::blocked, AttemptFailureCategory::dependency, "blocked_mismatch",
                    RemoteApplySettlement::blocked, false};
    if (scope_fenced)
      return Ending{AttemptState::cancelled, AttemptFailureCategory::capability_disabled, "scope_policy_fenced",
                    RemoteApplySettlement::cancelled, true};
    if (newer_pending)
      return Ending{AttemptState::cancelled, AttemptFailureCategory::remote_metadata_invalidated,
                    "superseded_newer_revision", RemoteApplySettlement::cancelled, true};
    return std::nullopt;
  }

  Done end_claim(const Ending& ending, bool scope_fenced) {
    auto end_params = key_;
    end_params.emplace_back(ending.disposition);
    end_params.emplace_back(scope_fenced);
    auto ended = write_one(end_checkpoint_sql, end_params,
                           StoreError::invalid_input("checkpoint is not in an endable phase"));
    if (!ended) return ended;
    if (ending.restores_link_generation) {
      auto restored = write_one(restore_link_generation_sql, {root_, item_, token_, generation_, scope_fenced},
                                StoreError::invalid_input("link epoch moved"));
      if (!restored) return restored;
    }
    return write_one(end_attempt_sql,
                     {root_, operation_, attempt_, word(ending.attempt_state), word(ending.failure_category)},
                     StoreError::invalid_input("attempt is no longer running"));
  }

  RemoteApplyOutcomeKind kind_;
};

// Everything the overtaken commit reads about the item, its link and its
// metadata-only conflict.
// The item was clean when the apply began, or its one open metadata-only
// conflict was.
bool clean(const AcknowledgedApplyItemState& f) noexcept {
  return f.local_mutation_state == LocalMutationState::clean && f.conflict_state == ConflictState::none;
}

// The facts of an acknowledged checkpoint whose item has meanwhile received
// a newer remote revision; none when nothing overtook it.
std::expected<std::optional<AcknowledgedApplyItemState>, StoreError> overtaking_facts(
    StateStore& store, const RootKey& root_key, const RemoteApplyCheckpointRecord& checkpoint) {
  auto facts = sql::optional_row(
      store.connection().query_single_row(conflict_read_sql::load_acknowledged_apply_item_state,
                                          remote_apply_checkpoint_key(root_key, checkpoint),
                                          read_acknowledged_apply_item_state));
  if (!facts) return std::unexpected(store_row_failure(StoreOperation::load, facts.error(), "overtaking facts"));
  return std::move(*facts);
}

bool restates(const RemoteApplyCheckpointRecord& report, const RemoteApplyCheckpointRecord& checkpoint) {
  return report.operation_id == checkpoint.operation_id && report.idempotency_key == checkpoint.idempotency_key &&
         report.link_token == checkpoint.link_token && report.identity_generation == checkpoint.identity_generation &&
         report.effect == checkpoint.effect && report.expected_prior_presence == checkpoint.expected_prior_presence;
}

// The writer commit's input: the checkpoint's own values with the report's
// acknowledgement facts.
RemoteApplyCommitOutcome commit_outcome(const RemoteApplyCheckpointRecord& checkpoint,
                                        const RemoteApplyAcknowledgement& report) {
  RemoteApplyCommitOutcome o;
  o.disposition = RemoteApplyDisposition::applied;
  o.acknowledged = report.acknowledged;
  o.item_id = checkpoint.item_id;
  o.operation_id = checkpoint.operation_id;
  o.idempotency_key = checkpoint.idempotency_key;
  o.attempt_number = static_cast<std::int64_t>(checkpoint.attempt_number);
  o.revision = static_cast<std::int64_t>(checkpoint.revision);
  o.identity_generation = static_cast<std::int64_t>(checkpoint.identity_generation);
  o.link_token = checkpoint.link_token;
  o.effect = checkpoint.effect;
  o.expected_prior_presence = checkpoint.expected_prior_presence;
  o.target = report.target;
  o.local_object = report.local_object;
  return o;
}

// A newer remote revision overtook the acknowledged effect: the effect is
// committed at the checkpoint's revision and the newer one left pending.
class OvertakenCommit : SettlementWrites {
 public:
  OvertakenCommit(StateStore& store, const RootKey& root_key, const RemoteApplyCheckpointRecord& checkpoint,
                  const RemoteApplyAcknowledgement& report, const AcknowledgedApplyItemState& facts,
                  std::int64_t now)
      : SettlementWrites(store, root_key, checkpoint), report_(report), f_(facts), now_(now),
        metadata_conflict_(facts.conflict_id.has_value()) {}

  Settled run() {
    if (!clean(f_) && !metadata_conflict_) return refuse_input("item is not clean");
    if (f_.link_identity_generation != generation_ || LinkToken::from_bytes(f_.link_token) != checkpoint_.link_token)
      return refuse_input("link epoch moved");
    if (f_.content_presence != checkpoint_.expected_prior_presence) return refuse_input("content presence moved");
    if (!metadata_conflict_) {
      if (auto proven = prove_local_object(); !proven) return std::unexpected(proven.error());
    }
    if (auto state = write_item_state(); !state) return std::unexpected(state.error());
    if (metadata_conflict_) {
      if (auto handed = hand_conflict_to_successor(); !handed) return std::unexpected(handed.error());
    }
    auto superseded = write(supersede_acknowledged_sql, {root_, operation_});
    if (!superseded) return std::unexpected(superseded.error());
    auto ended = write(end_attempt_sql, {root_, operation_, attempt_, word(AttemptState::cancelled),
                                         word(AttemptFailureCategory::remote_metadata_invalidated)});
    if (!ended) return std::unexpected(ended.error());
    if (*superseded != 1 || *ended != 1) return refuse_input("checkpoint or attempt moved");
    return RemoteApplySettlement::cancelled;
  }

 private:
  // The item now waits for a newer revision, so only the context-verified
  // form can prove a replaced object; an effect that removes or moves the
  // file must leave no local object behind.
  Done prove_local_object() {
    if (report_.local_object && report_.local_object->replacement) return replace_local_object();
    const auto e = checkpoint_.effect;
    if (e != RemoteApplyEffect::invalidate_online_only && e != RemoteApplyEffect::relocate_same_link &&
        e != RemoteApplyEffect::remove_same_link)
      return {};
    auto remaining = exists(item_has_unreplaced_object_sql, {root_, item_});
    if (!remaining) return std::unexpected(remaining.error());
    if (*remaining) return refuse_input("item still has a local object");
    return {};
  }

  Done replace_local_object() {
    auto stored = conn_.query_single_row(acknowledged_prepared_context_sql, {root_, operation_, attempt_},
                                         [](const sql::Row& r) { return r.opt_text(0); });
    if (!stored && !stored.error().is_no_rows())
      return std::unexpected(store_db_failure(StoreOperation::load, stored.error()));
    if (!stored || !*stored) return refuse_input("checkpoint keeps no prepared context");
    auto context = json::read<StoredPreparedRemoteApplyContext>(**stored);
    if (!context)
      return broken_stored_data("stored prepared context: " + context.error().describe());
    auto replaced = replace_local_object_after_remote_apply(
        store_, root_key_, replacement_request(commit_outcome(checkpoint_, report_), clean(f_)), *context, now_);
    if (!replaced) return std::unexpected(replaced.error());
    const RemoteApplyLocalObjectFacts& local = *report_.local_object;
    return write_one(replaced_file_link_sql,
                     {root_, item_, token_, generation_, local.observed_usn,
                      sql::blob(local.platform_local_identity.view())},
                     StoreError::invalid_input("link does not hold the replaced file"));
  }

  Done write_item_state() {
    const StoreError item_moved = StoreError::invalid_input("item moved");
    if (std::holds_alternative<remote_apply_target::Tombstone>(report_.target)) return write_removed();
    if (const auto* resident = std::get_if<remote_apply_target::Resident>(&report_.target)) {
      auto state = write_one(write_resident_sql, {root_, item_, revision_, generation_, resident->content_version,
                                                  std::string_view(resident->content_fingerprint)},
                             item_moved);
      if (!state) return state;
      auto deleted = write(delete_ranges_sql, {root_, item_});
      if (!deleted) return std::unexpected(deleted.error());
      if (resident->size <= 0) return {};
      auto inserted = write(insert_whole_range_sql, {root_, item_, revision_, resident->size});
      if (!inserted) return std::unexpected(inserted.error());
      return {};
    }
    const bool keeps_content = (checkpoint_.effect == RemoteApplyEffect::invalidate_online_only ||
                                checkpoint_.effect == RemoteApplyEffect::remove_same_link) &&
                               checkpoint_.expected_prior_presence != ContentPresence::online_only;
    if (!keeps_content) {
      auto state = write_one(write_online_only_sql, {root_, item_, revision_, generation_}, item_moved);
      if (!state) return state;
      auto deleted = write(delete_ranges_sql, {root_, item_});
      if (!deleted) return std::unexpected(deleted.error());
      return {};
    }
    if (!f_.content_version || !f_.content_bound_revision || !f_.content_fingerprint)
      return refuse_input("item holds no content to keep");
    auto state = write_one(write_rebound_sql, {root_, item_, revision_, generation_}, item_moved);
    if (!state) return state;
    auto rebound = write(rebind_ranges_sql, {root_, item_, revision_});
    if (!rebound) return std::unexpected(rebound.error());
    return {};
  }

  Done write_removed() {
    if (!metadata_conflict_) {
      auto retired = retire_item_local_object_after_remove(
          store_, root_key_, removal_attempt_context(commit_outcome(checkpoint_, report_)));
      if (!retired) return std::unexpected(retired.error());
    }
    auto state = write(write_removed_sql, {root_, item_, revision_, generation_});
    if (!state) return std::unexpected(state.error());
    auto deleted = write(delete_ranges_sql, {root_, item_});
    if (!deleted) return std::unexpected(deleted.error());
    auto unbound = write(unbind_link_sql, {root_, item_, token_, generation_});
    if (!unbound) return std::unexpected(unbound.error());
    if (*state != 1 || *unbound != 1) return refuse_input("item or link moved");
    return {};
  }

  // The metadata-only conflict goes to the one operation planned for the
  // newer revision.
  Done hand_conflict_to_successor() {
    const OperationIntent intent = f_.pending_remote_action == PendingRemoteAction::tombstone
                                       ? OperationIntent::apply_remote_tombstone
                                       : OperationIntent::apply_remote_placement;
    auto successors = conn_.query_rows(conflict_successor_sql, {root_, f_.pending_revision, word(intent), item_},
                                       [](const sql::Row& r) { return r.text(0); });
    if (!successors) return std::unexpected(store_db_failure(StoreOperation::load, successors.error()));
    if (successors->size() != 1)
      return broken_stored_data("metadata-only conflict needs exactly one successor");
    auto moved = write_one(conflict_to_successor_sql,
                           {root_, std::string_view(*f_.conflict_id), std::string_view(successors->front()), operation_},
                           StoreError::invalid_stored_data("conflict record moved"));
    if (!moved) return moved;
    return write_one(state_conflict_detected_sql, {root_, item_},
                     StoreError::invalid_stored_data("item conflict state moved"));
  }

  const RemoteApplyAcknowledgement& report_;
  const AcknowledgedApplyItemState& f_;
  std::int64_t now_;
  bool metadata_conflict_;
};

Settled settle_acknowledged(StateStore& store, const RootKey& root_key, const RemoteApplyCheckpointRecord& checkpoint,
                            const RemoteApplyAcknowledgement& report, std::int64_t now_unix_ms) {
  if (!restates(report.checkpoint, checkpoint))
    return refuse_input("acknowledgement does not restate its checkpoint");
  if (!report.acknowledged) return refuse_input("effect was not acknowledged");
  if (const auto* resident = std::get_if<remote_apply_target::Resident>(&report.target)) {
    if (resident->content_version < 0 || resident->size < 0)
      return refuse_input("reported content out of range");
  }
  if (report.local_object && report.local_object->observed_usn < 0)
    return refuse_input("reported USN out of range");

  // None when no newer revision overtook the effect.
  auto overtaken = in_transaction(store, sql::TransactionBehavior::deferred,
                                  [&]() -> std::expected<std::optional<RemoteApplySettlement>, StoreError> {
                                    auto facts = overtaking_facts(store, root_key, checkpoint);
                                    if (!facts) return std::unexpected(facts.error());
                                    if (!*facts) return std::nullopt;
                                    OvertakenCommit commit(store, root_key, checkpoint, report, **facts,
                                                           now_unix_ms);
                                    return commit.run();
                                  });
  if (!overtaken) return std::unexpected(overtaken.error());
  if (*overtaken) return **overtaken;

  // The usual case: the writer commits the effect in its own transaction.
  const auto operation = OperationId::from(checkpoint.operation_id);
  if (!operation) return refuse_input("checkpoint lookup arguments");
  auto current = load_remote_apply_checkpoint(store, root_key, *operation);
  if (!current) return std::unexpected(current.error());
  if (!*current || (*current)->phase != RemoteApplyPhase::platform_acknowledged)
    return refuse_input("checkpoint is not acknowledged");
  auto written = commit_remote_apply_outcome(store, root_key, commit_outcome(checkpoint, report), now_unix_ms);
  if (!written) return std::unexpected(written.error());
  return written->metadata_conflict_resolved ? RemoteApplySettlement::committed_conflict_resolved
                                             : RemoteApplySettlement::committed;
}

}  // namespace

RemoteApplyOutcomeKind remote_apply_outcome_kind(std::uint8_t code) noexcept {
  switch (code) {
    case 0:
    case 1: return RemoteApplyOutcomeKind::acknowledged;
    case 2: return RemoteApplyOutcomeKind::abandoned;
    case 3: return RemoteApplyOutcomeKind::probe;
    default: return RemoteApplyOutcomeKind::mismatch;
  }
}

std::expected<RemoteApplySettlement, StoreError> settle_remote_apply_outcome(
    StateStore& store, const RootKey& root_key, const RemoteApplyCheckpointRecord& checkpoint,
    const RemoteApplyOutcome& outcome, std::int64_t now_unix_ms) {
  if (!record_is_valid(checkpoint) || now_unix_ms < 0)
    return refuse_input("settlement arguments");
  if (outcome.kind == RemoteApplyOutcomeKind::acknowledged)
    return settle_acknowledged(store, root_key, checkpoint, outcome.acknowledgement, now_unix_ms);
  UnacknowledgedSettlement settlement(store, root_key, checkpoint, outcome.kind);
  return in_transaction(store, sql::TransactionBehavior::deferred, [&] { return settlement.decide(); });
}

}  // namespace velmora::core
