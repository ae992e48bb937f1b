#include "store/remote_apply/outcome_commit.h"

#include <utility>
#include <vector>

#include "store/item_runtime/remote_apply_commit_reads.h"
#include "store/item_runtime/resident_range_statements.h"
#include "store/local_conflict_store/remote_tombstone_task.h"
#include "store/local_objects/remote_remove_retirement.h"
#include "store/echo/replacement_chain_checks.h"
#include "store/reservations/item_reservations.h"
#include "store/reservations/remote_apply_commit_guards.h"
#include "store/observations/content_presence.h"
#include "model/operation/identifier.h"
#include "store/operation_store/superseded_remote_apply_work.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

namespace target = remote_apply_target;

// Only when the outcome brings a new local identity and USN along.
constexpr std::string_view update_link_sql =
    "UPDATE platform_item_links SET platform_local_identity=?3,last_validated_usn=?4 WHERE root_key=?1 AND "
    "item_id=?2 AND link_state='present' AND identity_generation=?5 AND platform_local_identity=?3 AND "
    "(?6 IS NULL OR last_validated_usn=?6)";

constexpr std::string_view adopt_object_base_sql =
    "UPDATE local_objects SET observed_usn=?4,current_size=?5,base_content_size=?5,base_remote_revision=?6,"
    "base_fingerprint=?7,base_content_version=?8 WHERE root_key=?1 AND local_object_id=?2 AND linked_item_id=?9 AND "
    "lifecycle='present' AND dirty_state='clean' AND observed_usn=?3 AND base_remote_revision IS NULL AND "
    "base_content_size IS NULL AND base_fingerprint IS NULL AND base_content_version IS NULL";

constexpr std::string_view adopt_runtime_base_sql =
    "UPDATE item_runtime_states SET base_revision=?3,base_content_version=?4,base_content_fingerprint=?5 WHERE "
    "root_key=?1 AND item_id=?2 AND local_mutation_state='clean' AND conflict_state='none' AND base_revision IS NULL "
    "AND base_content_version IS NULL AND base_content_fingerprint IS NULL";

constexpr std::string_view clear_metadata_conflict_sql =
    "UPDATE item_runtime_states SET local_mutation_state='clean',conflict_state='none' WHERE root_key=?1 AND "
    "item_id=?2 AND conflict_state='applying_remote_original' AND local_change_sequence IS (SELECT "
    "frozen_local_sequence FROM conflict_records WHERE root_key=?1 AND conflict_id=?3)";

constexpr std::string_view delete_ranges_sql = resident_range_sql::delete_all;

// The successor finishes the item; this apply only records how far it got.
constexpr std::string_view successor_runtime_sql =
    "UPDATE item_runtime_states SET applied_revision=?3,platform_identity_generation=?4 WHERE root_key=?1 AND "
    "item_id=?2 AND pending_remote_action IN ('metadata','content') AND pending_revision=?3";

constexpr std::string_view keep_residency_runtime_sql =
    "UPDATE item_runtime_states SET applied_revision=?3,pending_remote_action='none',pending_revision=NULL,"
    "pending_content_version=NULL,pending_content_fingerprint=NULL,content_bound_revision=?3,"
    "platform_identity_generation=?4 WHERE root_key=?1 AND item_id=?2 AND pending_remote_action='metadata'";

constexpr std::string_view restamp_ranges_sql = resident_range_sql::restamp;

constexpr std::string_view dehydrate_runtime_sql =
    "UPDATE item_runtime_states SET content_presence='online_only',content_version=NULL,content_bound_revision=NULL,"
    "content_fingerprint=NULL WHERE root_key=?1 AND item_id=?2 AND applied_revision=?3";

constexpr std::string_view online_only_runtime_sql =
    "UPDATE item_runtime_states SET applied_revision=?3,remote_lifecycle=?5,placeholder_presence=?6,"
    "observed_placeholder_presence=?6,pending_remote_action='none',pending_revision=NULL,"
    "pending_content_version=NULL,pending_content_fingerprint=NULL,content_presence='online_only',"
    "content_version=NULL,content_bound_revision=NULL,content_fingerprint=NULL,platform_identity_generation=?4 "
    "WHERE root_key=?1 AND item_id=?2";

constexpr std::string_view resident_runtime_sql =
    "UPDATE item_runtime_states SET applied_revision=?3,remote_lifecycle='active',pending_remote_action='none',"
    "pending_revision=NULL,pending_content_version=NULL,pending_content_fingerprint=NULL,content_presence='resident',"
    "content_version=?5,content_bound_revision=?3,content_fingerprint=?6,platform_identity_generation=?4 WHERE "
    "root_key=?1 AND item_id=?2";

constexpr std::string_view insert_whole_range_sql = resident_range_sql::insert_whole;

constexpr std::string_view unbind_link_sql =
    "UPDATE platform_item_links SET link_state='unbound' WHERE root_key=?1 AND item_id=?2";

constexpr std::string_view attempt_succeeded_sql =
    "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=COALESCE(started_unix_ms,finished_unix_ms),"
    "failure_category=NULL WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND state IN "
    "('running','waiting_retry')";

constexpr std::string_view checkpoint_committed_sql =
    "UPDATE remote_apply_checkpoints SET phase='writer_committed',prepared_context_json=NULL WHERE root_key=?1 AND "
    "operation_id=?2 AND phase='platform_acknowledged'";

constexpr std::string_view metadata_conflict_resolved_sql =
    "UPDATE conflict_records SET conflict_state='resolved',resolution_reason='metadata_only_remote_won' WHERE "
    "root_key=?1 AND conflict_id=?2 AND conflict_state='applying_remote_original'";

// ---- the conflict commit: the remote version is written back under a
// preserved, verified local copy ----

constexpr std::string_view conflict_tombstone_runtime_sql =
    "UPDATE item_runtime_states SET local_mutation_state='clean',conflict_state='copy_upload_pending',"
    "applied_revision=?3,platform_identity_generation=?4,remote_lifecycle='tombstoned',placeholder_presence='missing',"
    "observed_placeholder_presence='missing',content_presence='online_only',content_version=NULL,"
    "content_bound_revision=NULL,content_fingerprint=NULL WHERE root_key=?1 AND item_id=?2 AND "
    "conflict_state='applying_remote_original'";

constexpr std::string_view conflict_online_only_runtime_sql =
    "UPDATE item_runtime_states SET local_mutation_state='clean',conflict_state='copy_upload_pending',"
    "applied_revision=?3,platform_identity_generation=?4,remote_lifecycle='active',placeholder_presence='present',"
    "content_presence='online_only',content_version=NULL,content_bound_revision=NULL,content_fingerprint=NULL WHERE "
    "root_key=?1 AND item_id=?2 AND conflict_state='applying_remote_original'";

constexpr std::string_view conflict_resident_runtime_sql =
    "UPDATE item_runtime_states SET local_mutation_state='clean',conflict_state='copy_upload_pending',"
    "applied_revision=?3,platform_identity_generation=?4,remote_lifecycle='active',placeholder_presence='present',"
    "content_presence='resident',content_version=?5,content_bound_revision=?3,content_fingerprint=?6 WHERE "
    "root_key=?1 AND item_id=?2 AND conflict_state='applying_remote_original'";

constexpr std::string_view conflict_record_copy_upload_sql =
    "UPDATE conflict_records SET conflict_state='copy_upload_pending' WHERE root_key=?1 AND conflict_id=?2 AND "
    "conflict_state='applying_remote_original'";

constexpr std::string_view conflict_generation_copy_upload_sql =
    "UPDATE conflict_generations SET generation_state='copy_upload_pending' WHERE root_key=?1 AND conflict_id=?2 AND "
    "generation=(SELECT active_tail_generation FROM conflict_records WHERE root_key=?1 AND conflict_id=?2) AND "
    "generation_state='applying_remote_original' AND apply_operation_id=?3";

// An overtaken commit may already have ended this checkpoint with a terminal
// disposition; it must stay ended.
constexpr std::string_view conflict_checkpoint_committed_sql =
    "UPDATE remote_apply_checkpoints SET phase='writer_committed',prepared_context_json=NULL WHERE root_key=?1 AND "
    "operation_id=?2 AND phase='platform_acknowledged' AND terminal_disposition IS NULL";

// The upload waits on every operation it depends on (among them this apply,
// just marked succeeded); an operation without attempts holds nothing back.
constexpr std::string_view release_upload_sql =
    "UPDATE operation_attempts SET state='runnable' WHERE root_key=?1 AND operation_id=?2 AND attempt_number=0 AND "
    "state='pending' AND NOT EXISTS(SELECT 1 FROM operation_dependencies d JOIN operation_attempts a ON "
    "a.root_key=d.root_key AND a.operation_id=d.depends_on_operation_id WHERE d.root_key=?1 AND d.operation_id=?2 "
    "AND a.attempt_number=(SELECT MAX(m.attempt_number) FROM operation_attempts m WHERE m.root_key=a.root_key AND "
    "m.operation_id=a.operation_id) AND a.state<>'succeeded')";

using Committed = std::expected<RemoteApplyCommitted, StoreError>;

bool input_is_valid(const RemoteApplyCommitOutcome& o) {
  if (!is_bounded_identifier(o.item_id)) return false;
  if (o.disposition != RemoteApplyDisposition::applied || !o.acknowledged) return false;
  if (!o.operation_id) return false;
  if (!o.idempotency_key || !is_bounded_identifier(*o.idempotency_key)) return false;
  if (o.attempt_number < 0 || o.revision < 0 || o.identity_generation < 0) return false;
  if (const auto* resident = std::get_if<target::Resident>(&o.target)) {
    if (resident->content_version < 0 || resident->size < 0) return false;
  }
  if (o.local_object && o.local_object->observed_usn < 0) return false;
  return true;
}

using Changed = std::expected<std::int64_t, StoreError>;
using Done = std::expected<void, StoreError>;

// The conflicts that wait on this apply.
struct WaitingConflicts {
  std::optional<CopyUploadConflict> copy_upload;
  std::optional<std::string> metadata_only;
};

// The writer commit, run by the one transaction frame: every step either
// passes or refuses with nothing written.
class WriterCommit {
 public:
  WriterCommit(StateStore& store, const RootKey& root_key, const OperationId& operation,
               const RemoteApplyCommitOutcome& o, std::int64_t now)
      : store_(store), conn_(store.connection()), root_key_(root_key), root_(root_key.view()), o_(o), now_(now),
        item_(o.item_id), operation_id_(operation), operation_(operation.view()),
        resident_(std::get_if<target::Resident>(&o.target)),
        tombstone_(std::holds_alternative<target::Tombstone>(o.target)),
        relocate_(o.effect == RemoteApplyEffect::relocate_same_link),
        dehydrate_(o.effect == RemoteApplyEffect::dehydrate_residency) {}

  Committed run() {
    return in_transaction(store_, sql::TransactionBehavior::deferred, [&] { return decide(); });
  }

 private:
  Committed decide() {
    auto row = item_row();
    if (!row) return std::unexpected(row.error());
    const RemoteApplyCommitRow& r = *row;
    auto conflicts = waiting_conflicts();
    if (!conflicts) return std::unexpected(conflicts.error());
    const WaitingConflicts& c = *conflicts;
    if (auto held = check_item(r, c); !held) return std::unexpected(held.error());
    if (auto held = check_checkpoint(r); !held) return std::unexpected(held.error());
    if (auto held = check_target(r); !held) return std::unexpected(held.error());
    if (auto local = record_local_object(r); !local) return std::unexpected(local.error());
    if (auto namespace_done = settle_namespace(c); !namespace_done) return std::unexpected(namespace_done.error());
    if (c.copy_upload) return commit_copy_upload_conflict(*c.copy_upload);

    if (c.metadata_only) {
      auto cleared = write(clear_metadata_conflict_sql, {root_, item_, std::string_view(*c.metadata_only)});
      if (!cleared) return std::unexpected(cleared.error());
      if (*cleared != 1) return broken_stored_data("metadata-only conflict moved");
    }
    if (auto state = write_item_state(r); !state) return std::unexpected(state.error());
    if (auto ended = end_apply(c); !ended) return std::unexpected(ended.error());
    return RemoteApplyCommitted{c.metadata_only.has_value()};
  }

  Changed write(std::string_view sql_text, sql::Params params) {
    auto changed = conn_.execute(sql_text, params);
    if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
    return *changed;
  }

  // A write that must change exactly one row; otherwise the stored state no
  // longer matches the outcome.
  Done write_one(std::string_view sql_text, sql::Params params, std::string_view moved) {
    auto changed = write(sql_text, params);
    if (!changed) return std::unexpected(changed.error());
    if (*changed != 1) return refuse_input(std::string(moved));
    return {};
  }

  // The item's runtime state, link and tree row. The tree row may already be
  // gone when the removal was planned from a bootstrap that no longer lists
  // the item; the local object the link proved then stands in for it.
  std::expected<RemoteApplyCommitRow, StoreError> item_row() {
    auto row = read_remote_apply_commit_row(store_, root_key_, item_);
    if (!row) return std::unexpected(row.error());
    if (!*row && tombstone_ && o_.effect == RemoteApplyEffect::remove_same_link) {
      auto eligible = load_eligible_remote_tombstone_task(store_, root_key_, item_, operation_id_, o_.revision);
      if (!eligible) return std::unexpected(eligible.error());
      if (*eligible) {
        row = read_tombstone_fallback_commit_row(store_, root_key_, item_, o_.revision);
        if (!row) return std::unexpected(row.error());
      }
    }
    if (!*row) return refuse_input("item has no runtime state, link or tree row");
    return std::move(**row);
  }

  std::expected<WaitingConflicts, StoreError> waiting_conflicts() {
    auto copy_upload = find_copy_upload_conflict_for_apply(store_, root_key_, item_, operation_id_, o_.revision);
    if (!copy_upload) return std::unexpected(copy_upload.error());
    auto metadata = find_metadata_only_conflict_for_apply(store_, root_key_, item_, operation_id_, o_.revision);
    if (!metadata) return std::unexpected(metadata.error());
    return WaitingConflicts{std::move(*copy_upload), std::move(*metadata)};
  }

  // The item is still where the outcome expects it: fresh, clean unless a
  // conflict waits on this apply, same link generation and content presence.
  Done check_item(const RemoteApplyCommitRow& r, const WaitingConflicts& c) {
    const bool fresh = dehydrate_ ? r.applied_revision == o_.revision
                                  : (r.pending_revision == o_.revision &&
                                     r.pending_remote_action != PendingRemoteAction::none &&
                                     r.tree_revision == o_.revision);
    if (c.metadata_only) {
      // The metadata-only conflict is resolved by taking the remote side; a
      // local file with unsettled changes under the link would be lost.
      auto unsettled = item_link_has_unsettled_object(store_, root_key_, item_, r.link_token);
      if (!unsettled) return std::unexpected(unsettled.error());
      if (*unsettled) return refuse_input("the linked local object has unsettled changes");
    }
    if (!fresh) return refuse_input("outcome is stale");
    if (!r.clean() && !c.copy_upload && !c.metadata_only) return refuse_input("item is not clean");
    if (o_.identity_generation != r.link_identity_generation) return refuse_input("link identity generation moved");
    if (r.content_presence != o_.expected_prior_presence) return refuse_input("content presence moved");
    return {};
  }

  Done check_checkpoint(const RemoteApplyCommitRow& r) {
    AcknowledgedCheckpointKey key;
    key.operation_id = operation_;
    key.idempotency_key = *o_.idempotency_key;
    key.attempt_number = o_.attempt_number;
    key.item_id = item_;
    key.revision = o_.revision;
    key.link_token = o_.link_token.view();
    key.identity_generation = o_.identity_generation;
    key.effect = word(o_.effect);
    key.expected_prior_presence = word(o_.expected_prior_presence);
    auto acknowledged = remote_apply_checkpoint_acknowledged(store_, root_key_, key);
    if (!acknowledged) return std::unexpected(acknowledged.error());
    if (!*acknowledged) return refuse_input("no acknowledged checkpoint matches the outcome");
    if (LinkToken::from_bytes(r.link_token) != o_.link_token) return refuse_input("link token moved");
    return {};
  }

  // What the item became matches the tree and the pending change.
  Done check_target(const RemoteApplyCommitRow& r) {
    if (!dehydrate_ && tombstone_ != r.tree_tombstone) return refuse_input("target does not match the tree");
    if (resident_ && r.pending_remote_action != PendingRemoteAction::content)
      return refuse_input("no content change is pending");
    if (tombstone_ && r.pending_remote_action != PendingRemoteAction::tombstone) return refuse_input("no removal is pending");
    if (dehydrate_ && (r.tree_tombstone || r.content_presence == ContentPresence::online_only ||
                       resulting_content_presence(o_) != ContentPresence::online_only))
      return refuse_input("nothing to dehydrate");
    if (resident_ && (r.tree_content_hash != resident_->content_fingerprint || r.tree_size != resident_->size))
      return refuse_input("content does not match the tree");
    return {};
  }

  // The local file after the effect: its replacement takes the old object's
  // place, the link records its identity and USN, and a refreshed clean
  // file adopts the new content as its base.
  Done record_local_object(const RemoteApplyCommitRow& r) {
    if (!o_.local_object) return {};
    const RemoteApplyLocalObjectFacts& local = *o_.local_object;
    if (local.replacement) {
      auto replaced =
          replace_local_object_after_remote_apply(store_, root_key_, replacement_request(o_, r.clean()), now_);
      if (!replaced) return std::unexpected(replaced.error());
    }
    auto adoption = base_adoption(r, local);
    if (!adoption) return std::unexpected(adoption.error());
    std::optional<std::int64_t> old_usn;
    if (*adoption) old_usn = (*adoption)->old_usn;
    auto linked = write_one(update_link_sql,
                            {root_, item_, sql::blob(local.platform_local_identity.view()), local.observed_usn,
                             r.link_identity_generation, old_usn},
                            "link no longer holds the local object");
    if (!linked || !*adoption) return linked;
    const RefreshBaseAdoptionFacts& a = **adoption;
    auto object = write_one(adopt_object_base_sql,
                            {root_, sql::blob(a.local_object_id.view()), a.old_usn, a.new_usn, a.size, o_.revision,
                             std::string_view(a.content_fingerprint), a.content_version, item_},
                            "local object moved");
    if (!object) return object;
    return write_one(adopt_runtime_base_sql,
                     {root_, item_, o_.revision, a.content_version, std::string_view(a.content_fingerprint)},
                     "item base moved");
  }

  std::expected<std::optional<RefreshBaseAdoptionFacts>, StoreError> base_adoption(
      const RemoteApplyCommitRow& r, const RemoteApplyLocalObjectFacts& local) {
    if (!(r.clean() && o_.effect == RemoteApplyEffect::refresh_resident && resident_ && local.observed_usn != 0 &&
          !local.replacement))
      return std::nullopt;
    auto row = read_refresh_base_adoption_row(store_, root_key_, item_, r.link_identity_generation,
                                              local.platform_local_identity);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return refresh_base_adoption_facts(
        **row, {resident_->content_version, resident_->content_fingerprint, resident_->size, local.observed_usn});
  }

  // A relocation takes its new name's reservation; a removal retires the
  // item's local object unless a conflict keeps it.
  Done settle_namespace(const WaitingConflicts& c) {
    if (relocate_) {
      auto reserved = reserve_item_namespace(store_, root_key_, item_);
      if (!reserved) return std::unexpected(reserved.error());
    }
    if (tombstone_ && !c.copy_upload && !c.metadata_only) {
      auto retired = retire_item_local_object_after_remove(store_, root_key_, removal_attempt_context(o_));
      if (!retired) return std::unexpected(retired.error());
    }
    return {};
  }

  // The item's runtime state and resident ranges follow the target. The
  // runtime writes carry their own guards; a guard that no longer holds
  // leaves the state as it was, which the checks already allow.
  Done write_item_state(const RemoteApplyCommitRow& r) {
    // A metadata-only change of an item with content on disk keeps the
    // content and only moves its binding to the new revision.
    const bool keep_residency = (relocate_ || o_.effect == RemoteApplyEffect::update_online_only) &&
                                r.content_presence != ContentPresence::online_only &&
                                std::holds_alternative<target::OnlineOnly>(o_.target);
    if (keep_residency) {
      if (auto kept = check_kept_content(r); !kept) return kept;
    } else if (resulting_content_presence(o_) != ContentPresence::partially_resident) {
      auto deleted = write(delete_ranges_sql, {root_, item_});
      if (!deleted) return std::unexpected(deleted.error());
    }
    bool successor_waiting = false;
    if (relocate_ && !tombstone_) {
      auto successor = has_pending_successor_content_task(store_, root_key_, operation_id_, o_.revision, item_);
      if (!successor) return std::unexpected(successor.error());
      successor_waiting = *successor;
    }
    if (successor_waiting) return write_each({{successor_runtime_sql, {root_, item_, o_.revision, o_.identity_generation}}});
    if (keep_residency) return keep_residency_state(r);
    return write_target_state();
  }

  Done check_kept_content(const RemoteApplyCommitRow& r) {
    if (!r.content_version || !r.content_bound_revision || !r.content_fingerprint)
      return refuse_input("item holds no content to keep");
    if (r.pending_remote_action == PendingRemoteAction::content && !relocate_)
      return refuse_input("pending content cannot be kept");
    if (r.pending_remote_action == PendingRemoteAction::metadata && r.tree_content_hash != r.content_fingerprint)
      return refuse_input("kept content does not match the tree");
    return {};
  }

  Done keep_residency_state(const RemoteApplyCommitRow& r) {
    if (r.pending_remote_action != PendingRemoteAction::metadata) return {};
    return write_each({{keep_residency_runtime_sql, {root_, item_, o_.revision, o_.identity_generation}},
                       {restamp_ranges_sql, {root_, item_, o_.revision}}});
  }

  Done write_target_state() {
    const std::int64_t revision = o_.revision;
    const std::int64_t generation = o_.identity_generation;
    if (dehydrate_) return write_each({{dehydrate_runtime_sql, {root_, item_, revision}}});
    if (!resident_) {
      return write_each({{online_only_runtime_sql, {root_, item_, revision, generation,
                                                    tombstone_ ? "tombstoned" : "active",
                                                    tombstone_ ? "missing" : "present"}}});
    }
    auto state = write(resident_runtime_sql, {root_, item_, revision, generation, resident_->content_version,
                                              std::string_view(resident_->content_fingerprint)});
    if (!state) return std::unexpected(state.error());
    if (resident_->size <= 0) return {};
    return write_each({{insert_whole_range_sql, {root_, item_, revision, resident_->size}}});
  }

  struct Step {
    std::string_view sql_text;
    std::vector<sql::Param> params;
  };

  // Guarded writes whose changed-row count the commit does not judge.
  Done write_each(std::initializer_list<Step> steps) {
    for (const Step& step : steps) {
      auto changed = write(step.sql_text, step.params);
      if (!changed) return std::unexpected(changed.error());
    }
    return {};
  }

  // The link of a removed item is unbound, the attempt succeeds, the
  // checkpoint is committed, a waiting metadata-only conflict is resolved
  // and older work on the item is retired.
  Done end_apply(const WaitingConflicts& c) {
    if (tombstone_) {
      if (auto unbound = write_each({{unbind_link_sql, {root_, item_}}}); !unbound) return unbound;
    }
    auto attempt = write_one(attempt_succeeded_sql, {root_, operation_, o_.attempt_number}, "attempt is no longer running");
    if (!attempt) return attempt;
    auto checkpoint = write_one(checkpoint_committed_sql, {root_, operation_}, "checkpoint is no longer acknowledged");
    if (!checkpoint) return checkpoint;
    if (c.metadata_only) {
      auto resolved = write(metadata_conflict_resolved_sql, {root_, std::string_view(*c.metadata_only)});
      if (!resolved) return std::unexpected(resolved.error());
      if (*resolved != 1) return broken_stored_data("metadata-only conflict moved");
    }
    auto retired = retire_superseded_remote_apply_work(store_, root_key_, item_, o_.revision, std::nullopt);
    if (!retired) return std::unexpected(retired.error());
    return {};
  }

  // The second half of the commit when a copy-upload conflict waits on this
  // apply: the runtime state follows the target, the conflict family moves to
  // "copy_upload_pending" and the upload of the preserved copy is released.
  Committed commit_copy_upload_conflict(const CopyUploadConflict& conflict) {
    const std::int64_t revision = o_.revision;
    const std::int64_t generation = o_.identity_generation;
    Step state{conflict_online_only_runtime_sql, {root_, item_, revision, generation}};
    if (tombstone_) {
      state = {conflict_tombstone_runtime_sql, {root_, item_, revision, generation}};
    } else if (resident_) {
      state = {conflict_resident_runtime_sql, {root_, item_, revision, generation, resident_->content_version,
                                               std::string_view(resident_->content_fingerprint)}};
    }
    if (auto written = write_each({state, {delete_ranges_sql, {root_, item_}}}); !written)
      return std::unexpected(written.error());
    if (resident_ && resident_->size > 0) {
      auto inserted = write_each({{insert_whole_range_sql, {root_, item_, revision, resident_->size}}});
      if (!inserted) return std::unexpected(inserted.error());
    }
    if (tombstone_) {
      if (auto unbound = write_each({{unbind_link_sql, {root_, item_}}}); !unbound) return std::unexpected(unbound.error());
    }
    const Step family[] = {
        {conflict_record_copy_upload_sql, {root_, std::string_view(conflict.conflict_id)}},
        {conflict_generation_copy_upload_sql, {root_, std::string_view(conflict.conflict_id), operation_}},
        {attempt_succeeded_sql, {root_, operation_, o_.attempt_number}},
        {conflict_checkpoint_committed_sql, {root_, operation_}},
        {release_upload_sql, {root_, std::string_view(conflict.upload_operation_id)}},
    };
    for (const Step& step : family) {
      auto changed = write(step.sql_text, step.params);
      if (!changed) return std::unexpected(changed.error());
      if (*changed != 1) return broken_stored_data("copy-upload conflict family moved");
    }
    return RemoteApplyCommitted{false};
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_key_;
  std::string_view root_;  // the same key as the text statements bind
  const RemoteApplyCommitOutcome& o_;
  std::int64_t now_;
  std::string_view item_;
  const OperationId& operation_id_;
  std::string_view operation_;  // the same id as the text statements bind
  const target::Resident* resident_;
  bool tombstone_;
  bool relocate_;
  bool dehydrate_;
};

}  // namespace

// The facts the local object store needs to put the new incarnation of the
// file in place of the old one.
AcknowledgedRemoteApply replacement_request(const RemoteApplyCommitOutcome& o, bool item_clean) {
  AcknowledgedRemoteApply a;
  a.acknowledged = o.acknowledged;
  a.operation_id = o.operation_id;
  a.attempt_number = static_cast<std::uint64_t>(o.attempt_number);
  a.item_id = o.item_id;
  a.revision = static_cast<std::uint64_t>(o.revision);
  a.identity_generation = static_cast<std::uint64_t>(o.identity_generation);
  a.effect = o.effect;
  const auto* resident = std::get_if<target::Resident>(&o.target);
  if (resident) {
    a.content_binding = AcknowledgedContentBinding{resident->content_fingerprint,
                                                   static_cast<std::uint64_t>(resident->content_version),
                                                   static_cast<std::uint64_t>(resident->size)};
  }
  // Only a clean item may take the written content as the new file's base.
  a.advance_base = resident != nullptr && item_clean;
  if (o.local_object) a.facts = o.local_object->replacement;
  return a;
}

RemoteApplyAttemptContext removal_attempt_context(const RemoteApplyCommitOutcome& o) {
  RemoteApplyAttemptContext c;
  c.effect = o.effect;
  c.item_id = o.item_id;
  c.operation_id = o.operation_id;
  c.idempotency_key = o.idempotency_key;
  c.attempt_number = o.attempt_number;
  c.expected_prior_presence = o.expected_prior_presence;
  c.identity_generation = o.identity_generation;
  c.link_token = o.link_token;
  c.revision = o.revision;
  return c;
}

ContentPresence resulting_content_presence(const RemoteApplyCommitOutcome& outcome) noexcept {
  if (std::holds_alternative<target::Resident>(outcome.target)) return ContentPresence::resident;
  if (std::holds_alternative<target::Tombstone>(outcome.target)) return ContentPresence::online_only;
  if (outcome.effect == RemoteApplyEffect::update_online_only || outcome.effect == RemoteApplyEffect::relocate_same_link)
    return outcome.expected_prior_presence;
  return ContentPresence::online_only;
}

Committed commit_remote_apply_outcome(StateStore& store, const RootKey& root_key,
                                      const RemoteApplyCommitOutcome& o, std::int64_t now_unix_ms) {
  if (!input_is_valid(o)) return refuse_input("remote-apply outcome arguments");
  const auto operation = OperationId::from(*o.operation_id);
  if (!operation) return refuse_input("remote-apply outcome arguments");
  return WriterCommit(store, root_key, *operation, o, now_unix_ms).run();
}

}  // namespace velmora::core
