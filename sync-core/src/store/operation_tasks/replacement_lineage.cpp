#include "store/operation_tasks/replacement_lineage.h"

#include <limits>
#include <utility>
#include <vector>

#include "model/digest.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/statement_outcome.h"
#include "store/db/store_predicate.h"
#include "store/item_runtime/echo_source_placement.h"
#include "store/local_objects/replacement_echo_sources.h"
#include "store/local_objects/replacement_lineage_reads.h"
#include "store/remote_tree/renamed_replacement_base.h"

namespace velmora::core {

namespace {

// ---- Applying a replacement ------------------------------------------------

constexpr std::string_view mark_old_replaced_sql =
    "UPDATE local_objects SET lifecycle='replaced' WHERE root_key=?1 AND local_object_id=?2 "
    "AND lifecycle='present' AND dirty_state='clean' AND linked_item_id=?3 AND linked_scope_id=?4 "
    "AND current_placement=(SELECT source_placement FROM preoperation_proposals WHERE root_key=?1 "
    "AND proposal_id=?5)";

constexpr std::string_view move_link_and_base_sql =
    "UPDATE local_objects SET linked_item_id=?1,linked_scope_id=?2,base_remote_revision=?3,"
    "base_content_size=?4,base_fingerprint=?5,base_content_version=?6 WHERE root_key=?7 AND local_object_id=?8 "
    "AND lifecycle='present' AND dirty_state='dirty' AND linked_item_id IS NULL AND linked_scope_id IS NULL "
    "AND base_remote_revision IS NULL AND base_content_size IS NULL AND base_fingerprint IS NULL "
    "AND base_content_version IS NULL";

constexpr sql::ConstText unplanned_unsuppressed =
    " AND planned_operation_id IS NULL AND suppression_key IS NULL AND suppression_operation_id IS NULL";

constexpr auto suppress_rename_sql =
    "UPDATE local_observation_journal SET status='suppressed' WHERE root_key=?1 AND local_object_id=?2 "
    "AND event_id=?3 AND source='cfapi' AND kind='renamed' AND status='pending'" + unplanned_unsuppressed;

constexpr auto settle_rename_sql =
    "UPDATE local_observation_journal SET status='settled' WHERE root_key=?1 AND local_object_id=?2 "
    "AND event_id=?3 AND status='suppressed'" + unplanned_unsuppressed;

constexpr std::string_view complete_proposal_sql =
    "UPDATE preoperation_proposals SET completion_state='completed' WHERE root_key=?1 AND proposal_id=?2 "
    "AND event_id=?3 AND local_object_id=?4 AND decision_state='accepted' AND completion_state='pending' "
    "AND operation_id IS NULL AND sealed_upload_operation_id IS NULL";

constexpr auto suppress_scan_events_sql =
    "UPDATE local_observation_journal SET status='suppressed' WHERE root_key=?1 AND local_object_id=?2 "
    "AND source='watcher_scan' AND kind IN ('created','content_modified','metadata_modified') "
    "AND status IN ('pending','coalesced')" + unplanned_unsuppressed;

constexpr auto settle_scan_events_sql =
    "UPDATE local_observation_journal SET status='settled' WHERE root_key=?1 AND local_object_id=?2 "
    "AND source='watcher_scan' AND kind IN ('created','content_modified','metadata_modified') "
    "AND status='suppressed'" + unplanned_unsuppressed;

constexpr std::string_view record_lane_sql =
    "INSERT INTO local_replacement_lanes(root_key,old_local_object_id,new_local_object_id,terminal_scan_id) "
    "VALUES (?1,?2,?3,NULL)";

// Runs one step of the replacement and hands back the rows it changed.
class ReplacementSteps {
 public:
  explicit ReplacementSteps(sql::Connection& conn) : conn_(conn) {}

  std::expected<std::int64_t, StoreError> changed(std::string_view statement, sql::Params params) {
    auto n = conn_.execute(statement, params, sql::Caching::uncached);
    if (!n) return std::unexpected(store_db_failure(StoreOperation::write, n.error()));
    return *n;
  }

  // The step must change exactly `rows` rows.
  std::expected<void, StoreError> exactly(std::int64_t rows, std::string_view statement, sql::Params params,
                                          std::string_view what) {
    auto n = changed(statement, params);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n != rows) return refuse_input("replacement step changed no expected row: " + std::string(what));
    return {};
  }

 private:
  sql::Connection& conn_;
};

// ---- Lineage membership ----------------------------------------------------

// One step further than a lineage may go, so a 17th predecessor shows.
constexpr std::int64_t lineage_depth = 16;

constexpr std::string_view predecessors_sql =
    "WITH RECURSIVE lineage(id,depth) AS (SELECT ?2,0 UNION ALL "
    "SELECT lane.old_local_object_id,lineage.depth+1 FROM lineage JOIN local_replacement_lanes AS lane "
    "ON lane.root_key=?1 AND lane.new_local_object_id=lineage.id WHERE lineage.depth<?3) "
    "SELECT id FROM lineage WHERE depth>0 LIMIT ?4";

// P's journal is wholly consumed by its echo E and plan S: nothing of P is
// left open, listed elsewhere, snapshotted at another sequence, proposed,
// bound or terminally absent.
constexpr std::string_view consumed_predecessor_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS plan WHERE plan.root_key=?1 AND plan.operation_id=?4 "
    "AND json_valid(plan.source_event_ids) AND json_type(plan.source_event_ids)='array' "
    "AND json_array_length(plan.source_event_ids)=(SELECT COUNT(*) FROM local_observation_journal AS planned "
    "WHERE planned.root_key=?1 AND planned.planned_operation_id=?4) "
    "AND NOT EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS listed WHERE NOT EXISTS(SELECT 1 "
    "FROM local_observation_journal AS entry WHERE entry.root_key=?1 AND entry.event_id=listed.value "
    "AND entry.planned_operation_id=?4 AND entry.local_object_id=?2))) "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS open WHERE open.root_key=?1 "
    "AND open.local_object_id=?2 AND (open.status IN ('pending','coalesced','blocked') "
    "OR (open.planned_operation_id IS NOT NULL AND open.planned_operation_id<>?4) "
    "OR open.suppression_key IS NOT NULL OR open.suppression_operation_id IS NOT NULL)) "
    "AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=?1 "
    "AND snapshot.local_object_id=?2 AND snapshot.sequence IS NOT (SELECT echo.sequence "
    "FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?3)) "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS other JOIN json_each(other.source_event_ids) AS listed "
    "JOIN local_observation_journal AS entry ON entry.root_key=other.root_key AND entry.event_id=listed.value "
    "WHERE other.root_key=?1 AND other.operation_id NOT IN (?3,?4) AND entry.local_object_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=?1 "
    "AND proposal.local_object_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=?1 "
    "AND (bind.old_local_object_id=?2 OR bind.new_local_object_id=?2)) "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=?1 "
    "AND (lane.old_local_object_id=?2 OR lane.new_local_object_id=?2) AND lane.terminal_scan_id IS NOT NULL)";

constexpr std::int64_t max_plan_events = 512;
constexpr std::int64_t max_plan_event_list_bytes = 526338;

constexpr std::string_view old_identity_sql =
    "SELECT platform_key,creation_evidence,dirty_state FROM local_objects WHERE root_key=?1 AND local_object_id=?2";

constexpr std::string_view current_at_revision_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects current JOIN sync_tree_items tree ON tree.root_key=current.root_key "
    "AND tree.item_id=current.linked_item_id AND tree.scope_id=current.linked_scope_id "
    "WHERE current.root_key=?1 AND current.local_object_id=?2 AND tree.revision=?3)";

struct OldIdentity {
  sql::Bytes platform_key;
  std::int64_t creation_evidence = 0;
  std::string dirty_state;
};

std::unexpected<StoreError> load_failure(const sql::DatabaseError& e) {
  return std::unexpected(store_db_failure(StoreOperation::load, e));
}

std::unexpected<StoreError> lineage_load_error(StoreErrorKind kind, std::string detail) {
  StoreError e = StoreError::db(StoreOperation::load, kind);
  e.detail = std::move(detail);
  return std::unexpected(std::move(e));
}

class MembershipCheck {
 public:
  MembershipCheck(StateStore& store, const RootKey& root_key, const LocalObjectId& current,
                  const std::optional<OperationId>& own_upload)
      : store_(store), conn_(store.connection()), root_(root_key), current_(current), upload_(own_upload) {}

  std::expected<bool, StoreError> run() {
    auto predecessors = conn_.query_rows(
        predecessors_sql, {root_.view(), sql::blob(current_.bytes()), lineage_depth + 1, lineage_depth + 1},
        [](const sql::Row& r) { return r.blob(0); }, sql::Caching::uncached);
    if (!predecessors) return load_failure(predecessors.error());
    if (predecessors->size() > static_cast<std::size_t>(lineage_depth)) return false;

    std::vector<std::string> consumed;
    for (const sql::Bytes& bytes : *predecessors) {
      auto id = LocalObjectId::from_bytes(bytes);
      if (!id) return lineage_load_error(StoreErrorKind::invalid_stored_data, "lane object id is not 32 bytes");
      auto is_consumed = consumed_predecessor(*id);
      if (!is_consumed) return std::unexpected(std::move(is_consumed.error()));
      if (*is_consumed) consumed.push_back(hex_lower(id->bytes()));
    }
    auto old = anchored_old_object(consumed);
    if (!old) return std::unexpected(std::move(old.error()));
    if (!*old) return false;
    return old_object_settled(**old);
  }

 private:
  std::expected<bool, StoreError> consumed_predecessor(const LocalObjectId& p) {
    auto dependency = echo_dependency_for_last_event(store_, root_, p);
    if (!dependency) return lineage_load_error(StoreErrorKind::incompatible_schema, dependency.error().describe());
    if (!*dependency) return false;
    auto r = conn_.query_single_row(consumed_predecessor_sql,
                                    {root_.view(), sql::blob(p.bytes()), (*dependency)->echo_operation_id,
                                     (*dependency)->plan_operation_id},
                                    [](const sql::Row& row) { return row.boolean(0); }, sql::Caching::uncached);
    if (!r) return load_failure(r.error());
    return *r;
  }

  std::expected<std::optional<LocalObjectId>, StoreError> anchored_old_object(const std::vector<std::string>& consumed) {
    std::optional<std::string_view> upload;
    if (upload_) upload = upload_->view();
    auto row = find_linked_lineage_predecessor(conn_, root_, current_, upload, max_plan_events,
                                               max_plan_event_list_bytes, consumed);
    if (!row && row.error().is_no_rows()) return std::optional<LocalObjectId>{};
    if (!row) return load_failure(row.error());
    auto id = LocalObjectId::from_bytes(*row);
    if (!id) return lineage_load_error(StoreErrorKind::invalid_stored_data, "replaced object id is not 32 bytes");
    return std::optional<LocalObjectId>(*id);
  }

  std::expected<OldIdentity, StoreError> old_identity(const LocalObjectId& old) {
    auto row = conn_.query_single_row(
        old_identity_sql, {root_.view(), sql::blob(old.bytes())},
        [](const sql::Row& r) -> sql::Result<OldIdentity> {
          OldIdentity o;
          auto key = r.blob(0);
          auto evidence = r.i64(1);
          auto dirty = r.text(2);
          if (!key) return std::unexpected(key.error());
          if (!evidence) return std::unexpected(evidence.error());
          if (!dirty) return std::unexpected(dirty.error());
          o.platform_key = std::move(*key);
          o.creation_evidence = *evidence;
          o.dirty_state = std::move(*dirty);
          return o;
        },
        sql::Caching::uncached);
    if (!row) return load_failure(row.error());
    return std::move(*row);
  }

  // The old object holds the link on its settled echo, or on the upload
  // whose follow-up it was superseded by.
  std::expected<bool, StoreError> old_object_settled(const LocalObjectId& old) {
    auto followup = superseded_namespace_followup_upload(store_, root_, old);
    if (!followup) return lineage_load_error(StoreErrorKind::incompatible_schema, followup.error().describe());
    auto identity = old_identity(old);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto key = PlatformKey::from_bytes(identity->platform_key);
    if (!key) return false;
    if (!*followup) {
      if (identity->dirty_state != "dirty") {
        return find_echo_source_matching_placement(store_, root_, *key, EchoSourceSelector::clean_predecessor);
      }
      auto renamed = renamed_replacement_base_match(store_, root_, *key, identity->creation_evidence, false);
      if (!renamed) return std::unexpected(std::move(renamed.error()));
      if (!*renamed) return false;
      return find_echo_source_matching_placement(store_, root_, *key, EchoSourceSelector::renamed_dirty_predecessor);
    }
    auto renamed = renamed_replacement_base_match(store_, root_, *key, identity->creation_evidence, true);
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    if (!*renamed) return false;
    const std::uint64_t revision = (*followup)->upload.expected_revision;
    if (!sql::fits_integer(revision)) {
      return lineage_load_error(StoreErrorKind::invalid_stored_data, "upload revision beyond a signed 64-bit value");
    }
    return row_presence_result(StoreOperation::load,
                               conn_.query_single_row(current_at_revision_sql,
                                                      {root_.view(), sql::blob(current_.bytes()),
                                                       static_cast<std::int64_t>(revision)},
                                                      [](const sql::Row& r) { return r.boolean(0); },
                                                      sql::Caching::uncached));
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const LocalObjectId& current_;
  const std::optional<OperationId>& upload_;
};

// ---- Tombstone settlement --------------------------------------------------

constexpr std::string_view tombstone_settled_sql =
    "SELECT COUNT(*)=1 FROM local_objects AS source "
    "JOIN item_runtime_states AS state ON state.root_key=source.root_key AND state.item_id=?3 "
    "JOIN sync_tree_items AS tree ON tree.root_key=source.root_key AND tree.item_id=?3 "
    "JOIN platform_item_links AS link ON link.root_key=source.root_key AND link.item_id=?3 "
    "JOIN remote_apply_lease_facts AS lease ON lease.root_key=source.root_key "
    "AND lease.source_local_identity=source.platform_key "
    "AND lease.prior_identity_generation=source.platform_identity_generation "
    "JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=lease.root_key "
    "AND checkpoint.operation_id=lease.operation_id AND checkpoint.attempt_number=lease.attempt_number "
    "JOIN operation_tasks AS task ON task.root_key=checkpoint.root_key AND task.operation_id=checkpoint.operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id) "
    "JOIN root_authority_state AS authority ON authority.root_key=source.root_key "
    "JOIN root_authority_generations AS generation ON generation.root_key=source.root_key "
    "AND generation.authority_generation=authority.active_authority_generation "
    "JOIN sync_root_platforms AS platform ON platform.root_key=source.root_key "
    "WHERE source.root_key=?1 AND source.local_object_id=?2 AND source.kind='file' "
    "AND source.lifecycle='replaced' AND source.dirty_state='clean' AND source.observed_usn>0 "
    "AND source.observed_usn=lease.expected_usn AND source.observed_usn=link.last_validated_usn "
    "AND source.base_remote_revision>=?4 AND source.base_remote_revision<checkpoint.revision "
    "AND source.base_content_version>0 AND source.base_content_size=source.current_size "
    "AND lease.item_kind='file' AND lease.logical_size=source.current_size "
    "AND lease.protected_component=json_extract(source.current_placement,'$.component') "
    "AND lease.target_root_tag=generation.root_tag AND generation.root_tag=platform.registration_tag "
    "AND lease.target_identity_generation>lease.prior_identity_generation "
    "AND lease.target_identity_generation=link.identity_generation "
    "AND checkpoint.item_id=?3 AND checkpoint.effect='remove_same_link' AND checkpoint.phase='writer_committed' "
    "AND checkpoint.terminal_disposition IS NULL AND checkpoint.revision=state.applied_revision "
    "AND checkpoint.revision=tree.revision AND checkpoint.link_token=link.link_token "
    "AND checkpoint.identity_generation=link.identity_generation "
    "AND state.remote_lifecycle='tombstoned' AND state.placeholder_presence='missing' "
    "AND state.local_mutation_state='clean' AND state.conflict_state='none' "
    "AND state.pending_remote_action='none' AND state.pending_revision IS NULL "
    "AND tree.kind='file' AND tree.tombstone<>0 "
    "AND link.link_state='unbound' AND link.platform_local_identity=source.platform_key "
    "AND task.intent='apply_remote_tombstone' AND task.expected_revision=checkpoint.revision "
    "AND EXISTS(SELECT 1 FROM json_each(task.affected_identities) AS affected WHERE affected.value=?3) "
    "AND json_extract(task.payload,'$.payload.Metadata.RemoteApply.effect')='RemoveSameLink' "
    "AND attempt.state='succeeded' AND attempt.finished_unix_ms IS NOT NULL "
    "AND NOT EXISTS(SELECT 1 FROM local_objects AS other WHERE other.root_key=?1 AND other.linked_item_id=?3 "
    "AND other.lifecycle<>'replaced') "
    "AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS open WHERE open.root_key=?1 AND open.item_id=?3 "
    "AND open.phase<>'writer_committed' AND open.terminal_disposition IS NULL) "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS platform_task "
    "JOIN operation_attempts AS pending ON pending.root_key=platform_task.root_key "
    "AND pending.operation_id=platform_task.operation_id "
    "AND pending.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=platform_task.root_key AND latest.operation_id=platform_task.operation_id) "
    "WHERE platform_task.root_key=?1 AND platform_task.executor_family='platform' "
    "AND EXISTS(SELECT 1 FROM json_each(platform_task.affected_identities) AS affected WHERE affected.value=?3) "
    "AND pending.state IN ('pending','runnable','running','waiting_retry','blocked'))";

}  // namespace

std::expected<void, StoreError> apply_replacement_proposal(StateStore& store, const RootKey& root_key,
                                                           const LocalObjectId& new_local_object_id,
                                                           const ReplacementProposalFacts& facts) {
  if (!facts.event_id || !facts.proposal_id) return refuse_input("replacement without its event or proposal");
  const std::string_view root = root_key.view();
  const auto old_id = sql::blob(facts.old_local_object_id.bytes());
  const auto new_id = sql::blob(new_local_object_id.bytes());
  const std::string& event = *facts.event_id;
  ReplacementSteps steps(store.connection());

  if (auto r = steps.exactly(1, mark_old_replaced_sql,
                             {root, old_id, facts.linked_item_id, facts.linked_scope_id, *facts.proposal_id},
                             "old object");
      !r) {
    return r;
  }
  if (auto r = steps.exactly(1, move_link_and_base_sql,
                             {facts.linked_item_id, facts.linked_scope_id, facts.base_remote_revision,
                              facts.base_content_size, facts.base_fingerprint, facts.base_content_version, root,
                              new_id},
                             "new object");
      !r) {
    return r;
  }
  auto suppressed = steps.changed(suppress_rename_sql.view(), {root, old_id, event});
  if (!suppressed) return std::unexpected(std::move(suppressed.error()));
  auto settled = steps.changed(settle_rename_sql.view(), {root, old_id, event});
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*suppressed != 1 || *settled != 1) return refuse_input("replacement step changed no expected row: rename event");
  if (auto r = steps.exactly(1, complete_proposal_sql, {root, *facts.proposal_id, event, old_id}, "proposal"); !r) {
    return r;
  }
  auto scan_suppressed = steps.changed(suppress_scan_events_sql.view(), {root, new_id});
  if (!scan_suppressed) return std::unexpected(std::move(scan_suppressed.error()));
  auto scan_settled = steps.changed(settle_scan_events_sql.view(), {root, new_id});
  if (!scan_settled) return std::unexpected(std::move(scan_settled.error()));
  if (*scan_settled == 0 || *scan_settled != *scan_suppressed) {
    return refuse_input("replacement step changed no expected row: new object's scan events");
  }
  auto lane = steps.changed(record_lane_sql, {root, old_id, new_id});
  if (!lane) return std::unexpected(std::move(lane.error()));
  return {};
}

std::expected<bool, StoreError> check_local_plan_membership(StateStore& store, const RootKey& root_key,
                                                            const LocalObjectId& current,
                                                            const std::optional<OperationId>& own_upload) {
  return MembershipCheck(store, root_key, current, own_upload).run();
}

std::expected<bool, StoreError> replaced_source_tombstone_settled(StateStore& store, const RootKey& root_key,
                                                                  const LocalObjectId& source,
                                                                  std::string_view item_id,
                                                                  std::int64_t lowest_base_revision) {
  return ask_store_predicate(store, tombstone_settled_sql,
                             {root_key.view(), sql::blob(source.bytes()), item_id, lowest_base_revision});
}

}  // namespace velmora::core
