#include "store/remote_apply/outcome_commit.h"

#include <utility>
#include <vector>

#include "store/item_runtime/remote_apply_commit_reads.h"
#include "store/item_runtime/resident_range_statements.h"
#include "local_conflict_store/remote_tombstone_task.h"
#include "store/local_objects/remote_remove_retirement.h"
#include "store/echo/replacement_chain_checks.h"
#include "store/reservations/item_reservations.h"
#include "store/reservations/remote_apply_commit_guards.h"
#include "store/observations/content_presence.h"
#include "operation/identifier.h"
#include "operation_store/superseded_remote_apply_work.h"
#include "store/db/sql.h"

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

StoreError rejected(std::string detail) { return StoreError::invalid_input(std::move(detail)); }

bool input_is_valid(std::string_view root_key, const RemoteApplyCommitOutcome& o) {
  if (!is_bounded_identifier(root_key) || !is_bounded_identifier(o.item_id)) return false;
  if (o.disposition != RemoteApplyDisposition::applied || !o.acknowledged) return false;
  if (!o.operation_id || !is_bounded_identifier(*o.operation_id)) return false;
  if (!o.idempotency_key || !is_bounded_identifier(*o.idempotency_key)) return false;
  if (o.attempt_number < 0 || o.revision < 0 || o.identity_generation < 0) return false;
  if (const auto* resident = std::get_if<target::Resident>(&o.target)) {
    if (resident->content_version < 0 || resident->size < 0) return false;
  }
  if (o.local_object && o.local_object->observed_usn < 0) return false;
  return true;
}


// Runs one write of the commit and answers how many rows it changed.
class Writer {
 public:
  explicit Writer(sql::Connection& conn) noexcept : conn_(conn) {}
  std::expected<std::int64_t, StoreError> operator()(std::string_view sql_text, sql::Params params) {
    auto changed = conn_.execute(sql_text, params);
    if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
    return *changed;
  }

 private:
  sql::Connection& conn_;
};

// The second half of the commit when a copy-upload conflict waits on this
// apply: the runtime state follows the target, the conflict family moves to
// "copy_upload_pending" and the upload of the preserved copy is released.
Committed commit_copy_upload_conflict(sql::Connection& conn, sql::Transaction& tx, std::string_view root_key,
                                      const RemoteApplyCommitOutcome& o, const CopyUploadConflict& conflict) {
  auto fail = [&](StoreError e) -> Committed {
    tx.abandon();
    return std::unexpected(std::move(e));
  };
  Writer write(conn);
  const std::string_view item_id = o.item_id;
  const std::string_view operation_id = *o.operation_id;
  const std::int64_t revision = o.revision;
  const std::int64_t generation = o.identity_generation;

  std::expected<std::int64_t, StoreError> state;
  if (std::holds_alternative<target::Tombstone>(o.target)) {
    state = write(conflict_tombstone_runtime_sql, {root_key, item_id, revision, generation});
  } else if (const auto* resident = std::get_if<target::Resident>(&o.target)) {
    state = write(conflict_resident_runtime_sql, {root_key, item_id, revision, generation, resident->content_version,
                                                  std::string_view(resident->content_fingerprint)});
  } else {
    state = write(conflict_online_only_runtime_sql, {root_key, item_id, revision, generation});
  }
  if (!state) return fail(state.error());
  auto ranges = write(delete_ranges_sql, {root_key, item_id});
  if (!ranges) return fail(ranges.error());
  if (const auto* resident = std::get_if<target::Resident>(&o.target); resident && resident->size > 0) {
    auto inserted = write(insert_whole_range_sql, {root_key, item_id, revision, resident->size});
    if (!inserted) return fail(inserted.error());
  }
  if (std::holds_alternative<target::Tombstone>(o.target)) {
    auto unbound = write(unbind_link_sql, {root_key, item_id});
    if (!unbound) return fail(unbound.error());
  }

  struct Step {
    std::string_view sql_text;
    std::vector<sql::Param> params;
  };
  const Step steps[] = {
      {conflict_record_copy_upload_sql, {root_key, std::string_view(conflict.conflict_id)}},
      {conflict_generation_copy_upload_sql, {root_key, std::string_view(conflict.conflict_id), operation_id}},
      {attempt_succeeded_sql, {root_key, operation_id, o.attempt_number}},
      {conflict_checkpoint_committed_sql, {root_key, operation_id}},
      {release_upload_sql, {root_key, std::string_view(conflict.upload_operation_id)}},
  };
  for (const auto& step : steps) {
    auto changed = write(step.sql_text, step.params);
    if (!changed) return fail(changed.error());
    if (*changed != 1) return fail(StoreError::invalid_stored_data("copy-upload conflict family moved"));
  }
  auto committed = tx.commit();
  if (!committed) return fail(store_db_failure(StoreOperation::commit, committed.error()));
  return RemoteApplyCommitted{false};
}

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

Committed commit_remote_apply_outcome(StateStore& store, std::string_view root_key,
                                      const RemoteApplyCommitOutcome& o, std::int64_t now_unix_ms) {
  if (!input_is_valid(root_key, o)) return std::unexpected(rejected("remote-apply outcome arguments"));

  auto& conn = store.connection();
  auto tx = conn.begin(sql::TransactionBehavior::deferred);
  if (!tx) return std::unexpected(store_db_failure(StoreOperation::begin_transaction, tx.error()));
  auto fail = [&](StoreError e) -> Committed {
    tx->abandon();
    return std::unexpected(std::move(e));
  };
  Writer write(conn);

  const std::string_view item_id = o.item_id;
  const std::string_view operation_id = *o.operation_id;
  const std::int64_t revision = o.revision;
  const std::int64_t generation = o.identity_generation;
  const bool is_tombstone = std::holds_alternative<target::Tombstone>(o.target);
  const bool is_online_only = std::holds_alternative<target::OnlineOnly>(o.target);
  const auto* resident = std::get_if<target::Resident>(&o.target);
  const bool dehydrate = o.effect == RemoteApplyEffect::dehydrate_residency;
  const bool relocate = o.effect == RemoteApplyEffect::relocate_same_link;

  auto row = read_remote_apply_commit_row(store, root_key, item_id);
  if (!row) return fail(row.error());
  if (!*row && is_tombstone && o.effect == RemoteApplyEffect::remove_same_link) {
    // The tree row may already be gone when the removal was planned from a
    // bootstrap that no longer lists the item; the local object the link
    // proved then stands in for it.
    auto eligible = load_eligible_remote_tombstone_task(store, root_key, item_id, operation_id, revision);
    if (!eligible) return fail(eligible.error());
    if (*eligible) {
      row = read_tombstone_fallback_commit_row(store, root_key, item_id, revision);
      if (!row) return fail(row.error());
    }
  }
  if (!*row) return fail(rejected("item has no runtime state, link or tree row"));
  const RemoteApplyCommitRow& r = **row;

  auto copy_upload = find_copy_upload_conflict_for_apply(store, root_key, item_id, operation_id, revision);
  if (!copy_upload) return fail(copy_upload.error());
  auto metadata_conflict = find_metadata_only_conflict_for_apply(store, root_key, item_id, operation_id, revision);
  if (!metadata_conflict) return fail(metadata_conflict.error());
  const bool has_copy_upload = copy_upload->has_value();
  const bool has_metadata_conflict = metadata_conflict->has_value();

  const bool fresh = dehydrate ? r.applied_revision == revision
                               : (r.pending_revision == revision && r.pending_remote_action != "none" &&
                                  r.tree_revision == revision);

  if (has_metadata_conflict) {
    // The metadata-only conflict is resolved by taking the remote side; a
    // local file with unsettled changes under the link would be lost.
    auto unsettled = item_link_has_unsettled_object(store, root_key, item_id, r.link_token);
    if (!unsettled) return fail(unsettled.error());
    if (*unsettled) return fail(rejected("the linked local object has unsettled changes"));
  }
  if (!fresh) return fail(rejected("outcome is stale"));
  const bool clean = r.local_mutation_state == "clean" && r.conflict_state == "none";
  if (!clean && !has_copy_upload && !has_metadata_conflict) return fail(rejected("item is not clean"));
  if (generation != r.link_identity_generation) return fail(rejected("link identity generation moved"));

  auto presence = parse_content_presence(r.content_presence);
  if (!presence) return fail(presence.error());
  if (*presence != o.expected_prior_presence) return fail(rejected("content presence moved"));

  AcknowledgedCheckpointKey key;
  key.operation_id = operation_id;
  key.idempotency_key = *o.idempotency_key;
  key.attempt_number = o.attempt_number;
  key.item_id = item_id;
  key.revision = revision;
  key.link_token = o.link_token.view();
  key.identity_generation = generation;
  key.effect = word(o.effect);
  key.expected_prior_presence = word(o.expected_prior_presence);
  auto acknowledged = remote_apply_checkpoint_acknowledged(store, root_key, key);
  if (!acknowledged) return fail(acknowledged.error());
  if (!*acknowledged) return fail(rejected("no acknowledged checkpoint matches the outcome"));
  if (LinkToken::from_bytes(r.link_token) != o.link_token) return fail(rejected("link token moved"));

  if (!dehydrate && is_tombstone != r.tree_tombstone) return fail(rejected("target does not match the tree"));
  if (resident && r.pending_remote_action != "content") return fail(rejected("no content change is pending"));
  if (is_tombstone && r.pending_remote_action != "tombstone") return fail(rejected("no removal is pending"));
  if (dehydrate && (r.tree_tombstone || *presence == ContentPresence::online_only ||
                    resulting_content_presence(o) != ContentPresence::online_only))
    return fail(rejected("nothing to dehydrate"));
  if (resident && (r.tree_content_hash != resident->content_fingerprint || r.tree_size != resident->size))
    return fail(rejected("content does not match the tree"));

  if (o.local_object && o.local_object->replacement) {
    const bool item_clean = r.local_mutation_state == "clean" && r.conflict_state == "none";
    auto replaced = replace_local_object_after_remote_apply(store, root_key, replacement_request(o, item_clean),
                                                            now_unix_ms);
    if (!replaced) return fail(replaced.error());
  }

  if (o.local_object) {
    const RemoteApplyLocalObjectFacts& local = *o.local_object;
    std::optional<RefreshBaseAdoptionFacts> adoption;
    if (r.local_mutation_state == "clean" && o.effect == RemoteApplyEffect::refresh_resident && resident &&
        r.conflict_state == "none" && local.observed_usn != 0 && !local.replacement) {
      auto adoption_row =
          read_refresh_base_adoption_row(store, root_key, item_id, r.link_identity_generation, local.platform_local_identity);
      if (!adoption_row) return fail(adoption_row.error());
      if (*adoption_row) {
        adoption = refresh_base_adoption_facts(
            **adoption_row, {resident->content_version, resident->content_fingerprint, resident->size, local.observed_usn});
      }
    }
    std::optional<std::int64_t> old_usn;
    if (adoption) old_usn = adoption->old_usn;
    auto linked = write(update_link_sql, {root_key, item_id, sql::blob(local.platform_local_identity.view()),
                                          local.observed_usn, r.link_identity_generation, old_usn});
    if (!linked) return fail(linked.error());
    if (*linked != 1) return fail(rejected("link no longer holds the local object"));
    if (adoption) {
      auto object = write(adopt_object_base_sql,
                          {root_key, sql::blob(adoption->local_object_id.view()), adoption->old_usn, adoption->new_usn,
                           adoption->size, revision, std::string_view(adoption->content_fingerprint),
                           adoption->content_version, item_id});
      if (!object) return fail(object.error());
      if (*object != 1) return fail(rejected("local object moved"));
      auto base = write(adopt_runtime_base_sql, {root_key, item_id, revision, adoption->content_version,
                                                 std::string_view(adoption->content_fingerprint)});
      if (!base) return fail(base.error());
      if (*base != 1) return fail(rejected("item base moved"));
    }
  }

  if (relocate) {
    auto reserved = reserve_item_namespace(store, root_key, item_id);
    if (!reserved) return fail(reserved.error());
  }
  if (is_tombstone && !has_copy_upload && !has_metadata_conflict) {
    auto retired = retire_item_local_object_after_remove(store, root_key, removal_attempt_context(o));
    if (!retired) return fail(retired.error());
  }

  if (has_copy_upload) return commit_copy_upload_conflict(conn, *tx, root_key, o, **copy_upload);

  if (has_metadata_conflict) {
    auto cleared = write(clear_metadata_conflict_sql, {root_key, item_id, std::string_view(**metadata_conflict)});
    if (!cleared) return fail(cleared.error());
    if (*cleared != 1) return fail(StoreError::invalid_stored_data("metadata-only conflict moved"));
  }

  // A metadata-only change of an item with content on disk keeps the content
  // and only moves its binding to the new revision.
  const bool keep_residency = (relocate || o.effect == RemoteApplyEffect::update_online_only) &&
                              *presence != ContentPresence::online_only && is_online_only;
  if (keep_residency) {
    if (!r.content_version || !r.content_bound_revision || !r.content_fingerprint)
      return fail(rejected("item holds no content to keep"));
    if (r.pending_remote_action == "content" && !relocate) return fail(rejected("pending content cannot be kept"));
    if (r.pending_remote_action == "metadata" && r.tree_content_hash != r.content_fingerprint)
      return fail(rejected("kept content does not match the tree"));
  } else if (resulting_content_presence(o) != ContentPresence::partially_resident) {
    auto deleted = write(delete_ranges_sql, {root_key, item_id});
    if (!deleted) return fail(deleted.error());
  }

  bool successor_waiting = false;
  if (relocate && !is_tombstone) {
    auto successor = has_pending_successor_content_task(store, root_key, operation_id, revision, item_id);
    if (!successor) return fail(successor.error());
    successor_waiting = *successor;
  }

  // The runtime writes carry their own guards; a guard that no longer holds
  // leaves the state as it was, which the checks above already allow.
  if (successor_waiting) {
    auto s = write(successor_runtime_sql, {root_key, item_id, revision, generation});
    if (!s) return fail(s.error());
  } else if (keep_residency) {
    if (r.pending_remote_action == "metadata") {
      auto s = write(keep_residency_runtime_sql, {root_key, item_id, revision, generation});
      if (!s) return fail(s.error());
      auto restamped = write(restamp_ranges_sql, {root_key, item_id, revision});
      if (!restamped) return fail(restamped.error());
    }
  } else if (dehydrate) {
    auto s = write(dehydrate_runtime_sql, {root_key, item_id, revision});
    if (!s) return fail(s.error());
  } else if (!resident) {
    auto s = write(online_only_runtime_sql, {root_key, item_id, revision, generation,
                                             is_tombstone ? "tombstoned" : "active", is_tombstone ? "missing" : "present"});
    if (!s) return fail(s.error());
  } else {
    auto s = write(resident_runtime_sql, {root_key, item_id, revision, generation, resident->content_version,
                                          std::string_view(resident->content_fingerprint)});
    if (!s) return fail(s.error());
    if (resident->size > 0) {
      auto inserted = write(insert_whole_range_sql, {root_key, item_id, revision, resident->size});
      if (!inserted) return fail(inserted.error());
    }
  }

  if (is_tombstone) {
    auto unbound = write(unbind_link_sql, {root_key, item_id});
    if (!unbound) return fail(unbound.error());
  }

  auto attempt = write(attempt_succeeded_sql, {root_key, operation_id, o.attempt_number});
  if (!attempt) return fail(attempt.error());
  if (*attempt != 1) return fail(rejected("attempt is no longer running"));
  auto checkpoint = write(checkpoint_committed_sql, {root_key, operation_id});
  if (!checkpoint) return fail(checkpoint.error());
  if (*checkpoint != 1) return fail(rejected("checkpoint is no longer acknowledged"));

  if (has_metadata_conflict) {
    auto resolved = write(metadata_conflict_resolved_sql, {root_key, std::string_view(**metadata_conflict)});
    if (!resolved) return fail(resolved.error());
    if (*resolved != 1) return fail(StoreError::invalid_stored_data("metadata-only conflict moved"));
  }

  auto retired = retire_superseded_remote_apply_work(store, root_key, item_id, revision, std::nullopt);
  if (!retired) return fail(retired.error());

  auto committed = tx->commit();
  if (!committed) return fail(store_db_failure(StoreOperation::commit, committed.error()));
  return RemoteApplyCommitted{has_metadata_conflict};
}

}  // namespace velmora::core
