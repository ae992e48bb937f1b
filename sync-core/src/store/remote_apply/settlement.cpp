#include "store/remote_apply/settlement.h"

#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "store/conflicts/conflict_replan.h"
#include "store/item_runtime/resident_range_statements.h"
#include "json/codec.h"
#include "store/local_objects/remote_apply_replacement.h"
#include "store/local_objects/remote_remove_retirement.h"
#include "store/echo/remote_apply_reads.h"
#include "store/observations/content_presence.h"
#include "operation/identifier.h"
#include "store/db/sql.h"
#include "store/roots/remote_apply_phase.h"

namespace velmora::core {
namespace {


constexpr std::string_view load_checkpoint_sql =
    "SELECT idempotency_key,attempt_number,item_id,revision,link_token,identity_generation,effect,"
    "expected_prior_presence,phase FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2";

// Statements that name the checkpoint by every identifying column bind the
// same ten values: ?1 root, ?2 operation, ?3 idempotency key, ?4 attempt,
// ?5 item, ?6 revision, ?7 link token, ?8 identity generation, ?9 effect,
// ?10 expected prior presence.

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

// The acknowledged checkpoint whose item has meanwhile received a newer
// remote revision, with the facts the overtaken commit rests on.
constexpr std::string_view overtaking_facts_sql =
    "SELECT s.pending_revision,s.local_mutation_state,s.conflict_state,s.content_presence,s.content_version,"
    "s.content_bound_revision,s.content_fingerprint,l.identity_generation,l.link_token,s.pending_remote_action,"
    "(SELECT c.conflict_id FROM conflict_records c WHERE c.root_key=?1 AND c.item_id=?5 AND "
    "c.apply_operation_id=?2 AND c.conflict_kind='metadata_only' AND c.conflict_state='applying_remote_original' "
    "AND c.pending_revision=s.pending_revision AND c.frozen_local_sequence IS s.local_change_sequence AND "
    "c.preservation_operation_id IS NULL AND c.upload_operation_id IS NULL AND NOT EXISTS(SELECT 1 FROM "
    "conflict_generations g WHERE g.root_key=c.root_key AND g.conflict_id=c.conflict_id) ORDER BY c.conflict_id "
    "LIMIT 1) FROM remote_apply_checkpoints k JOIN item_runtime_states s ON s.root_key=k.root_key AND "
    "s.item_id=k.item_id LEFT JOIN platform_item_links l ON l.root_key=k.root_key AND l.item_id=k.item_id WHERE "
    "k.root_key=?1 AND k.operation_id=?2 AND k.idempotency_key=?3 AND k.attempt_number=?4 AND k.item_id=?5 AND "
    "k.revision=?6 AND k.link_token=?7 AND k.identity_generation=?8 AND k.effect=?9 AND "
    "k.expected_prior_presence=?10 AND k.phase='platform_acknowledged' AND k.terminal_disposition IS NULL AND "
    "s.pending_revision>?6 AND s.pending_remote_action<>'none'";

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

struct StoredCheckpoint {
  std::string idempotency_key;
  std::int64_t attempt_number = 0;
  std::string item_id;
  std::int64_t revision = 0;
  sql::Bytes link_token;
  std::int64_t identity_generation = 0;
  std::string effect;
  std::string presence;
  std::string phase;
};

sql::Result<StoredCheckpoint> read_stored_checkpoint(const sql::Row& r) {
  StoredCheckpoint c;
  auto idem = r.text(0);
  if (!idem) return std::unexpected(idem.error());
  auto attempt = r.i64(1);
  if (!attempt) return std::unexpected(attempt.error());
  auto item = r.text(2);
  if (!item) return std::unexpected(item.error());
  auto revision = r.i64(3);
  if (!revision) return std::unexpected(revision.error());
  auto token = r.blob(4);
  if (!token) return std::unexpected(token.error());
  auto generation = r.i64(5);
  if (!generation) return std::unexpected(generation.error());
  auto effect = r.text(6);
  if (!effect) return std::unexpected(effect.error());
  auto presence = r.text(7);
  if (!presence) return std::unexpected(presence.error());
  auto phase = r.text(8);
  if (!phase) return std::unexpected(phase.error());
  c.idempotency_key = std::move(*idem);
  c.attempt_number = *attempt;
  c.item_id = std::move(*item);
  c.revision = *revision;
  c.link_token = std::move(*token);
  c.identity_generation = *generation;
  c.effect = std::move(*effect);
  c.presence = std::move(*presence);
  c.phase = std::move(*phase);
  return c;
}

bool record_is_valid(const RemoteApplyCheckpointRecord& r) {
  return build_remote_apply_checkpoint(r).has_value() && r.identity_generation >= 1 && sql::fits_integer(r.attempt_number) &&
         sql::fits_integer(r.revision) && sql::fits_integer(r.identity_generation) &&
         r.effect != RemoteApplyEffect::create_placeholder;
}

// The ten identifying values, in the order the statements number them.
std::vector<sql::Param> identity_params(std::string_view root_key, const RemoteApplyCheckpointRecord& r) {
  return {root_key,
          std::string_view(r.operation_id),
          std::string_view(r.idempotency_key),
          static_cast<std::int64_t>(r.attempt_number),
          std::string_view(r.item_id),
          static_cast<std::int64_t>(r.revision),
          sql::blob(r.link_token.view()),
          static_cast<std::int64_t>(r.identity_generation),
          word(r.effect),
          word(r.expected_prior_presence)};
}

struct Ending {
  std::string_view attempt_state;
  std::string_view failure_category;
  std::string_view disposition;
  RemoteApplySettlement result;
};

// Everything the overtaken commit reads about the item, its link and its
// metadata-only conflict.
struct OvertakingFacts {
  std::int64_t pending_revision = 0;
  std::string local_mutation_state;
  std::string conflict_state;
  std::string content_presence;
  std::optional<std::int64_t> content_version;
  std::optional<std::int64_t> content_bound_revision;
  std::optional<std::string> content_fingerprint;
  std::optional<std::int64_t> link_generation;
  std::optional<sql::Bytes> link_token;
  std::string pending_remote_action;
  std::optional<std::string> conflict_id;
};

sql::Result<OvertakingFacts> read_overtaking_facts(const sql::Row& r) {
  OvertakingFacts f;
  auto pending = r.i64(0);
  if (!pending) return std::unexpected(pending.error());
  f.pending_revision = *pending;
  auto mutation = r.text(1);
  if (!mutation) return std::unexpected(mutation.error());
  f.local_mutation_state = std::move(*mutation);
  auto conflict = r.text(2);
  if (!conflict) return std::unexpected(conflict.error());
  f.conflict_state = std::move(*conflict);
  auto presence = r.text(3);
  if (!presence) return std::unexpected(presence.error());
  f.content_presence = std::move(*presence);
  auto version = r.opt_i64(4);
  if (!version) return std::unexpected(version.error());
  f.content_version = *version;
  auto bound = r.opt_i64(5);
  if (!bound) return std::unexpected(bound.error());
  f.content_bound_revision = *bound;
  auto fingerprint = r.opt_text(6);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  f.content_fingerprint = std::move(*fingerprint);
  auto generation = r.opt_i64(7);
  if (!generation) return std::unexpected(generation.error());
  f.link_generation = *generation;
  auto token = r.opt_blob(8);
  if (!token) return std::unexpected(token.error());
  f.link_token = std::move(*token);
  auto action = r.text(9);
  if (!action) return std::unexpected(action.error());
  f.pending_remote_action = std::move(*action);
  auto conflict_id = r.opt_text(10);
  if (!conflict_id) return std::unexpected(conflict_id.error());
  f.conflict_id = std::move(*conflict_id);
  return f;
}

bool restates(const RemoteApplyCheckpointRecord& report, const RemoteApplyCheckpointRecord& checkpoint) {
  return report.operation_id == checkpoint.operation_id && report.idempotency_key == checkpoint.idempotency_key &&
         report.link_token == checkpoint.link_token && report.identity_generation == checkpoint.identity_generation &&
         report.effect == checkpoint.effect && report.expected_prior_presence == checkpoint.expected_prior_presence;
}

using Settled = std::expected<RemoteApplySettlement, StoreError>;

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


Settled settle_acknowledged(StateStore& store, std::string_view root_key, const RemoteApplyCheckpointRecord& checkpoint,
                            const RemoteApplyAcknowledgement& report, std::int64_t now_unix_ms) {
  if (!restates(report.checkpoint, checkpoint))
    return std::unexpected(StoreError::invalid_input("acknowledgement does not restate its checkpoint"));
  if (!report.acknowledged) return std::unexpected(StoreError::invalid_input("effect was not acknowledged"));
  if (const auto* resident = std::get_if<remote_apply_target::Resident>(&report.target)) {
    if (resident->content_version < 0 || resident->size < 0)
      return std::unexpected(StoreError::invalid_input("reported content out of range"));
  }
  if (report.local_object && report.local_object->observed_usn < 0)
    return std::unexpected(StoreError::invalid_input("reported USN out of range"));

  auto& conn = store.connection();
  auto tx = conn.begin(sql::TransactionBehavior::deferred);
  if (!tx) return std::unexpected(store_db_failure(StoreOperation::begin_transaction, tx.error()));
  auto fail = [&](StoreError e) -> Settled {
    tx->abandon();
    return std::unexpected(std::move(e));
  };
  const auto ids = identity_params(root_key, checkpoint);
  auto facts = conn.query_single_row(overtaking_facts_sql, ids, read_overtaking_facts);
  if (!facts && !facts.error().is_no_rows()) return fail(store_db_failure(StoreOperation::load, facts.error()));

  if (!facts) {
    // The usual case: nothing overtook the effect, so the writer commits it
    // in its own transaction.
    auto committed = tx->commit();
    if (!committed) return fail(store_db_failure(StoreOperation::commit, committed.error()));
    auto current = load_remote_apply_checkpoint(store, root_key, checkpoint.operation_id);
    if (!current) return std::unexpected(current.error());
    if (!*current || (*current)->phase != RemoteApplyPhase::platform_acknowledged)
      return std::unexpected(StoreError::invalid_input("checkpoint is not acknowledged"));
    auto written = commit_remote_apply_outcome(store, root_key, commit_outcome(checkpoint, report), now_unix_ms);
    if (!written) return std::unexpected(written.error());
    return written->metadata_conflict_resolved ? RemoteApplySettlement::committed_conflict_resolved
                                               : RemoteApplySettlement::committed;
  }

  // A newer remote revision overtook the acknowledged effect: commit the
  // effect at the checkpoint's revision and leave the newer one pending.
  const OvertakingFacts& f = *facts;
  const bool metadata_conflict = f.conflict_id.has_value();
  const bool clean = f.local_mutation_state == "clean" && f.conflict_state == "none";
  if (!clean && !metadata_conflict) return fail(StoreError::invalid_input("item is not clean"));
  if (!f.link_generation || *f.link_generation != static_cast<std::int64_t>(checkpoint.identity_generation) ||
      !f.link_token || LinkToken::from_bytes(*f.link_token) != checkpoint.link_token)
    return fail(StoreError::invalid_input("link epoch moved"));
  if (f.content_presence != word(checkpoint.expected_prior_presence))
    return fail(StoreError::invalid_input("content presence moved"));

  const auto revision = static_cast<std::int64_t>(checkpoint.revision);
  const auto generation = static_cast<std::int64_t>(checkpoint.identity_generation);
  const std::string_view item_id = checkpoint.item_id;
  auto write = [&](std::string_view sql_text, sql::Params params) -> std::expected<std::int64_t, StoreError> {
    auto changed = conn.execute(sql_text, params);
    if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
    return *changed;
  };

  if (!metadata_conflict) {
    const auto effect = checkpoint.effect;
    if (report.local_object && report.local_object->replacement) {
      // The item now waits for a newer revision, so only the context-verified
      // form can prove the replaced object.
      auto stored = conn.query_single_row(acknowledged_prepared_context_sql,
                                          {root_key, std::string_view(checkpoint.operation_id),
                                           static_cast<std::int64_t>(checkpoint.attempt_number)},
                                          [](const sql::Row& r) { return r.opt_text(0); });
      if (!stored && !stored.error().is_no_rows()) return fail(store_db_failure(StoreOperation::load, stored.error()));
      if (!stored || !*stored) return fail(StoreError::invalid_input("checkpoint keeps no prepared context"));
      auto context = json::read<StoredPreparedRemoteApplyContext>(**stored);
      if (!context)
        return fail(StoreError::invalid_stored_data("stored prepared context: " + context.error().describe()));
      auto replaced = replace_local_object_after_remote_apply(
          store, root_key, replacement_request(commit_outcome(checkpoint, report), clean), *context, now_unix_ms);
      if (!replaced) return fail(replaced.error());
      auto linked = write(replaced_file_link_sql,
                          {root_key, item_id, sql::blob(checkpoint.link_token.view()), generation,
                           report.local_object->observed_usn,
                           sql::blob(report.local_object->platform_local_identity.view())});
      if (!linked) return fail(linked.error());
      if (*linked != 1) return fail(StoreError::invalid_input("link does not hold the replaced file"));
    } else if (effect == RemoteApplyEffect::invalidate_online_only || effect == RemoteApplyEffect::relocate_same_link ||
               effect == RemoteApplyEffect::remove_same_link) {
      auto exists = conn.query_i64(item_has_unreplaced_object_sql, {root_key, item_id});
      if (!exists) return fail(store_db_failure(StoreOperation::load, exists.error()));
      if (*exists != 0) return fail(StoreError::invalid_input("item still has a local object"));
    }
  }

  if (std::holds_alternative<remote_apply_target::Tombstone>(report.target)) {
    if (!metadata_conflict) {
      auto retired = retire_item_local_object_after_remove(
          store, root_key, removal_attempt_context(commit_outcome(checkpoint, report)));
      if (!retired) return fail(retired.error());
    }
    auto s = write(write_removed_sql, {root_key, item_id, revision, generation});
    if (!s) return fail(s.error());
    auto d = write(delete_ranges_sql, {root_key, item_id});
    if (!d) return fail(d.error());
    auto u = write(unbind_link_sql, {root_key, item_id, sql::blob(checkpoint.link_token.view()), generation});
    if (!u) return fail(u.error());
    if (*s != 1 || *u != 1) return fail(StoreError::invalid_input("item or link moved"));
  } else if (const auto* resident = std::get_if<remote_apply_target::Resident>(&report.target)) {
    auto s = write(write_resident_sql, {root_key, item_id, revision, generation, resident->content_version,
                                        std::string_view(resident->content_fingerprint)});
    if (!s) return fail(s.error());
    if (*s != 1) return fail(StoreError::invalid_input("item moved"));
    auto d = write(delete_ranges_sql, {root_key, item_id});
    if (!d) return fail(d.error());
    if (resident->size > 0) {
      auto i = write(insert_whole_range_sql, {root_key, item_id, revision, resident->size});
      if (!i) return fail(i.error());
    }
  } else {
    const bool keeps_content = (checkpoint.effect == RemoteApplyEffect::invalidate_online_only ||
                                checkpoint.effect == RemoteApplyEffect::remove_same_link) &&
                               checkpoint.expected_prior_presence != ContentPresence::online_only;
    if (keeps_content) {
      if (!f.content_version || !f.content_bound_revision || !f.content_fingerprint)
        return fail(StoreError::invalid_input("item holds no content to keep"));
      auto s = write(write_rebound_sql, {root_key, item_id, revision, generation});
      if (!s) return fail(s.error());
      if (*s != 1) return fail(StoreError::invalid_input("item moved"));
      auto r = write(rebind_ranges_sql, {root_key, item_id, revision});
      if (!r) return fail(r.error());
    } else {
      auto s = write(write_online_only_sql, {root_key, item_id, revision, generation});
      if (!s) return fail(s.error());
      if (*s != 1) return fail(StoreError::invalid_input("item moved"));
      auto d = write(delete_ranges_sql, {root_key, item_id});
      if (!d) return fail(d.error());
    }
  }

  if (metadata_conflict) {
    const std::string_view intent =
        f.pending_remote_action == "tombstone" ? "apply_remote_tombstone" : "apply_remote_placement";
    auto successors = conn.query_rows(conflict_successor_sql, {root_key, f.pending_revision, intent, item_id},
                                      [](const sql::Row& r) { return r.text(0); });
    if (!successors) return fail(store_db_failure(StoreOperation::load, successors.error()));
    if (successors->size() != 1)
      return fail(StoreError::invalid_stored_data("metadata-only conflict needs exactly one successor"));
    auto c = write(conflict_to_successor_sql, {root_key, std::string_view(*f.conflict_id),
                                               std::string_view(successors->front()),
                                               std::string_view(checkpoint.operation_id)});
    if (!c) return fail(c.error());
    if (*c != 1) return fail(StoreError::invalid_stored_data("conflict record moved"));
    auto s = write(state_conflict_detected_sql, {root_key, item_id});
    if (!s) return fail(s.error());
    if (*s != 1) return fail(StoreError::invalid_stored_data("item conflict state moved"));
  }

  auto k = write(supersede_acknowledged_sql, {root_key, std::string_view(checkpoint.operation_id)});
  if (!k) return fail(k.error());
  auto a = write(end_attempt_sql, {root_key, std::string_view(checkpoint.operation_id),
                                   static_cast<std::int64_t>(checkpoint.attempt_number), "cancelled",
                                   "remote_metadata_invalidated"});
  if (!a) return fail(a.error());
  if (*k != 1 || *a != 1) return fail(StoreError::invalid_input("checkpoint or attempt moved"));
  auto committed = tx->commit();
  if (!committed) return fail(store_db_failure(StoreOperation::commit, committed.error()));
  return RemoteApplySettlement::cancelled;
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

std::expected<std::optional<RemoteApplyCheckpointRecord>, StoreError> load_remote_apply_checkpoint(
    StateStore& store, std::string_view root_key, std::string_view operation_id) {
  if (!is_bounded_identifier(root_key) || !is_bounded_identifier(operation_id))
    return std::unexpected(StoreError::invalid_input("checkpoint lookup arguments"));
  auto row = store.connection().query_single_row(load_checkpoint_sql, {root_key, operation_id}, read_stored_checkpoint);
  if (!row) {
    if (row.error().is_no_rows()) return std::nullopt;
    return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  }
  const StoredCheckpoint& c = *row;

  auto broken = [](std::string detail) { return std::unexpected(StoreError::invalid_stored_data(std::move(detail))); };
  if (c.attempt_number < 0 || c.revision < 0) return broken("negative checkpoint number");
  auto token = LinkToken::from_bytes(c.link_token);
  if (!token) return broken("checkpoint link token");
  if (c.identity_generation < 1) return broken("checkpoint identity generation");
  auto effect = parse_remote_apply_effect(c.effect);
  if (!effect) return std::unexpected(effect.error());
  auto phase = parse_remote_apply_phase(c.phase);
  if (!phase) return std::unexpected(phase.error());
  auto presence = parse_content_presence(c.presence);
  if (!presence) return std::unexpected(presence.error());

  RemoteApplyCheckpointRecord values;
  values.operation_id = std::string(operation_id);
  values.idempotency_key = c.idempotency_key;
  values.item_id = c.item_id;
  values.attempt_number = static_cast<std::uint64_t>(c.attempt_number);
  values.revision = static_cast<std::uint64_t>(c.revision);
  values.link_token = *token;
  values.identity_generation = static_cast<std::uint64_t>(c.identity_generation);
  values.effect = *effect;
  values.expected_prior_presence = *presence;
  values.phase = *phase;
  auto record = build_remote_apply_checkpoint(std::move(values));
  if (!record) return broken("checkpoint record");
  return std::optional<RemoteApplyCheckpointRecord>(std::move(*record));
}

std::expected<RemoteApplySettlement, StoreError> settle_remote_apply_outcome(
    StateStore& store, std::string_view root_key, const RemoteApplyCheckpointRecord& checkpoint,
    const RemoteApplyOutcome& outcome, std::int64_t now_unix_ms) {
  if (!is_bounded_identifier(root_key) || !record_is_valid(checkpoint) || now_unix_ms < 0)
    return std::unexpected(StoreError::invalid_input("settlement arguments"));
  if (outcome.kind == RemoteApplyOutcomeKind::acknowledged)
    return settle_acknowledged(store, root_key, checkpoint, outcome.acknowledgement, now_unix_ms);

  auto& conn = store.connection();
  auto tx = conn.begin(sql::TransactionBehavior::deferred);
  if (!tx) return std::unexpected(store_db_failure(StoreOperation::begin_transaction, tx.error()));
  auto fail = [&](StoreError e) -> Settled {
    tx->abandon();
    return std::unexpected(std::move(e));
  };
  auto nothing = [&](RemoteApplySettlement answer) -> Settled {
    tx->abandon();
    return answer;
  };

  const std::string_view operation_id = checkpoint.operation_id;
  const std::string_view item_id = checkpoint.item_id;
  const auto revision = static_cast<std::int64_t>(checkpoint.revision);
  const auto generation = static_cast<std::int64_t>(checkpoint.identity_generation);
  const auto attempt = static_cast<std::int64_t>(checkpoint.attempt_number);

  auto newer = conn.query_i64(newer_pending_sql, {root_key, item_id, revision});
  if (!newer) return fail(store_db_failure(StoreOperation::load, newer.error()));
  const bool newer_pending = *newer != 0;
  auto fenced = conn.query_i64(scope_fenced_sql, {root_key, item_id, operation_id, revision});
  if (!fenced) return fail(store_db_failure(StoreOperation::load, fenced.error()));
  const bool scope_fenced = *fenced != 0;
  const auto ids = identity_params(root_key, checkpoint);
  auto conflicts = conn.query_rows(applying_conflict_sql, ids, [](const sql::Row& r) { return r.text(0); });
  if (!conflicts) return fail(store_db_failure(StoreOperation::load, conflicts.error()));
  if (conflicts->size() > 1) return fail(StoreError::invalid_stored_data("two conflicts apply one operation"));

  auto write = [&](std::string_view sql_text, sql::Params params) -> std::expected<std::int64_t, StoreError> {
    auto changed = conn.execute(sql_text, params);
    if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
    return *changed;
  };

  if (outcome.kind == RemoteApplyOutcomeKind::abandoned && !conflicts->empty()) {
    // Hand the preserved conflict back before its original was touched.
    const std::string_view conflict_id = conflicts->front();
    const auto token = sql::blob(checkpoint.link_token.view());
    struct Step {
      std::string_view sql_text;
      std::vector<sql::Param> params;
    };
    const Step steps[] = {
        {hand_back_checkpoint_sql, {root_key, operation_id}},
        {hand_back_link_sql, {root_key, item_id, token, generation}},
        {end_attempt_sql, {root_key, operation_id, attempt, "cancelled", "remote_metadata_invalidated"}},
        {hand_back_conflict_sql, {root_key, conflict_id}},
        {hand_back_generation_sql, {root_key, conflict_id}},
        {hand_back_state_sql, {root_key, item_id}},
    };
    for (const auto& step : steps) {
      auto changed = write(step.sql_text, step.params);
      if (!changed) return fail(changed.error());
      if (*changed != 1) return fail(StoreError::invalid_stored_data("conflict hand-back statement moved"));
    }
    if (newer_pending) {
      auto replanned = replan_conflict_after_newer_revision(store, root_key, conflict_id);
      if (!replanned) return fail(replanned.error());
    }
    auto committed = tx->commit();
    if (!committed) return fail(store_db_failure(StoreOperation::commit, committed.error()));
    return RemoteApplySettlement::cancelled;
  }

  if (outcome.kind == RemoteApplyOutcomeKind::probe)
    return nothing(newer_pending ? RemoteApplySettlement::newer_pending : RemoteApplySettlement::unchanged);

  Ending ending;
  if (outcome.kind == RemoteApplyOutcomeKind::mismatch) {
    ending = {"blocked", "dependency", "blocked_mismatch", RemoteApplySettlement::blocked};
  } else if (scope_fenced) {
    ending = {"cancelled", "capability_disabled", "scope_policy_fenced", RemoteApplySettlement::cancelled};
  } else if (newer_pending) {
    ending = {"cancelled", "remote_metadata_invalidated", "superseded_newer_revision",
              RemoteApplySettlement::cancelled};
  } else {
    return nothing(RemoteApplySettlement::unchanged);
  }

  auto end_params = ids;
  end_params.emplace_back(ending.disposition);
  end_params.emplace_back(scope_fenced);
  auto ended = write(end_checkpoint_sql, end_params);
  if (!ended) return fail(ended.error());
  if (*ended != 1) return fail(StoreError::invalid_input("checkpoint is not in an endable phase"));

  // A mismatch keeps the claim's generation: the placeholder on disk may
  // already carry it.
  if (ending.disposition != "blocked_mismatch") {
    auto restored = write(restore_link_generation_sql,
                          {root_key, item_id, sql::blob(checkpoint.link_token.view()), generation, scope_fenced});
    if (!restored) return fail(restored.error());
    if (*restored != 1) return fail(StoreError::invalid_input("link epoch moved"));
  }

  auto attempt_ended =
      write(end_attempt_sql, {root_key, operation_id, attempt, ending.attempt_state, ending.failure_category});
  if (!attempt_ended) return fail(attempt_ended.error());
  if (*attempt_ended != 1) return fail(StoreError::invalid_input("attempt is no longer running"));

  auto committed = tx->commit();
  if (!committed) return fail(store_db_failure(StoreOperation::commit, committed.error()));
  return ending.result;
}

}  // namespace velmora::core
