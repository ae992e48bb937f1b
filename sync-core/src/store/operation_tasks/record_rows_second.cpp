#include "store/operation_tasks/record_rows_second.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/operation_tasks/upload_checksum_rule.h"
#include "store/roots/echo_expectation_reads.h"
#include "store/roots/remote_item_statements.h"

namespace velmora::core {

namespace {

constexpr std::string_view terminal_deletion_facts_sql =
    "SELECT facts.deletion_sequence,facts.preterminal_clean,facts.preterminal_lifecycle,"
    "facts.preterminal_dirty_state,facts.preterminal_identity_generation,facts.preterminal_linked_item_id,"
    "facts.preterminal_linked_scope_id,facts.preterminal_base_revision,facts.preterminal_base_content_version,"
    "facts.preterminal_base_fingerprint,facts.preterminal_placement,facts.preterminal_reservation_digest,"
    "facts.preterminal_facts_digest,object.lifecycle,object.dirty_state,object.platform_identity_generation,"
    "object.linked_item_id,object.linked_scope_id,object.current_placement "
    "FROM local_terminal_deletion_facts AS facts JOIN local_objects AS object "
    "ON object.root_key=facts.root_key AND object.local_object_id=facts.local_object_id "
    "WHERE facts.root_key=?1 AND facts.local_object_id=?2";

constexpr std::string_view item_runtime_base_sql = remote_item_sql::item_base_in_scope;

constexpr sql::ConstText largest_checkpoint_revision =
    "(SELECT MAX(attempt.checkpoint_revision) FROM operation_attempts AS attempt "
    "WHERE attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id) ";

constexpr sql::ConstText echo_base_joins =
    "FROM mutation_echo_expectations AS echo ";
constexpr sql::ConstText receipt_object_state_tree_snapshot =
    "JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN item_runtime_states AS state ON state.root_key=echo.root_key AND state.item_id=echo.expected_item_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence ";

constexpr sql::ConstText snapshot_is_the_object =
    "AND snapshot.platform_key=object.platform_key "
    "AND snapshot.platform_identity_generation=object.platform_identity_generation "
    "AND snapshot.creation_evidence=object.creation_evidence "
    "AND snapshot.modified_100ns=object.current_modified_100ns "
    "AND snapshot.journal_id=object.journal_id AND snapshot.observed_usn=object.observed_usn "
    "AND object.local_change_sequence=echo.sequence ";

constexpr auto bound_echo_base_sql =
    "SELECT echo.authoritative_echo_revision,receipt.content_version,state.base_content_fingerprint,"
    "object.base_content_size," + largest_checkpoint_revision + echo_base_joins +
    "JOIN local_replacement_bind_obligations AS obligation ON obligation.root_key=echo.root_key "
    "AND obligation.file_update_operation_id=echo.operation_id " + receipt_object_state_tree_snapshot +
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND obligation.item_id=echo.expected_item_id AND obligation.state='pending' AND obligation.attempt_count=?3 "
    "AND receipt.state='reconciled' AND receipt.content_version>0 "
    "AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision "
    "AND state.applied_revision=echo.authoritative_echo_revision "
    "AND state.base_revision=echo.authoritative_echo_revision AND state.base_content_version=receipt.content_version "
    "AND lower(state.base_content_fingerprint)=lower(echo.expected_fingerprint) AND state.conflict_state='none' "
    "AND object.base_remote_revision=state.base_revision AND object.base_content_version=state.base_content_version "
    "AND object.base_fingerprint=state.base_content_fingerprint "
    "AND object.base_content_size=echo.expected_size AND object.current_size=echo.expected_size "
    "AND tree.tombstone=0 AND tree.kind='file' AND tree.scope_id=obligation.scope_id "
    "AND tree.parent_item_id IS echo.expected_parent_item_id "
    "AND tree.name=json_extract(echo.expected_placement,'$.component') "
    "AND echo.expected_size=obligation.logical_size "
    "AND lower(echo.expected_fingerprint)=lower(hex(snapshot.checksum)) "
    "AND snapshot.size=echo.expected_size AND snapshot.checksum=obligation.fingerprint "
    "AND ((tree.revision=echo.authoritative_echo_revision AND tree.size=echo.expected_size "
    "AND lower(tree.content_hash)=lower(echo.expected_fingerprint) AND state.pending_remote_action='none' "
    "AND state.pending_revision IS NULL) "
    "OR (tree.revision>echo.authoritative_echo_revision AND tree.scope_id=obligation.scope_id "
    "AND tree.size IS NOT NULL AND tree.content_hash IS NOT NULL AND state.pending_remote_action='content' "
    "AND state.pending_revision=tree.revision "
    "AND (tree.size<>echo.expected_size OR lower(tree.content_hash)<>lower(echo.expected_fingerprint)) "
    "AND NOT EXISTS(SELECT 1 FROM conflict_records conflict WHERE conflict.root_key=tree.root_key "
    "AND conflict.conflict_id=?4 AND conflict.item_id=tree.item_id AND conflict.conflict_state<>'resolved'))) " +
    snapshot_is_the_object +
    "AND object.dirty_state='dirty' AND object.observed_usn=obligation.expected_usn "
    "AND object.platform_key=obligation.new_platform_key "
    "AND object.platform_identity_generation=obligation.new_identity_generation "
    "AND object.local_change_sequence=obligation.local_sequence AND object.current_size=obligation.logical_size "
    "AND object.current_placement=echo.expected_placement "
    "AND echo.authority_generation=obligation.authority_generation "
    "AND echo.authoritative_echo_revision=obligation.echo_revision AND echo.expected_item_id=obligation.item_id "
    "AND echo.expected_size=obligation.logical_size "
    "AND lower(echo.expected_fingerprint)=lower(hex(obligation.fingerprint)) "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal later WHERE later.root_key=object.root_key "
    "AND later.local_object_id=object.local_object_id AND later.sequence>obligation.local_sequence)";

constexpr auto file_update_echo_base_sql =
    "SELECT state.base_revision,state.base_content_version,state.base_content_fingerprint,object.base_content_size," +
    largest_checkpoint_revision + echo_base_joins + receipt_object_state_tree_snapshot +
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND receipt.state='reconciled' AND receipt.content_version>0 "
    "AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision "
    "AND state.applied_revision=echo.authoritative_echo_revision "
    "AND state.base_revision=echo.authoritative_echo_revision AND state.base_content_version=receipt.content_version "
    "AND lower(state.base_content_fingerprint)=lower(echo.expected_fingerprint) "
    "AND tree.scope_id=state.scope_id AND tree.scope_id=object.linked_scope_id AND state.remote_lifecycle='active' "
    "AND tree.parent_item_id=echo.expected_parent_item_id "
    "AND tree.name=json_extract(object.current_placement,'$.component') "
    "AND ((tree.revision=echo.authoritative_echo_revision AND state.pending_remote_action='none' "
    "AND tree.size=snapshot.size AND lower(tree.content_hash)=" + promised_upload_checksum_sql +
    ") OR (tree.revision>echo.authoritative_echo_revision AND state.pending_remote_action='content' "
    "AND state.pending_revision=tree.revision AND state.pending_content_fingerprint=tree.content_hash)) "
    "AND state.conflict_state='none' AND object.base_remote_revision=state.base_revision "
    "AND object.base_content_version=state.base_content_version "
    "AND object.base_fingerprint=state.base_content_fingerprint "
    "AND object.base_content_size=snapshot.size AND object.current_size=snapshot.size "
    "AND tree.tombstone=0 AND tree.kind='file' AND echo.expected_size=snapshot.size "
    "AND lower(echo.expected_fingerprint)=" + promised_upload_checksum_sql +
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' " + snapshot_is_the_object +
    "AND (?3=0 OR (tree.revision=echo.authoritative_echo_revision AND state.pending_remote_action='none'))";

constexpr std::string_view file_create_echo_proof_sql = echo_read_sql::find_file_create_echo_at_revision;

constexpr std::string_view observation_journal_counts_sql =
    "SELECT COUNT(*),COALESCE(SUM(CASE WHEN kind='created' THEN 1 ELSE 0 END),0),"
    "COALESCE(SUM(CASE WHEN source='watcher_scan' AND status IN ('pending','coalesced') "
    "AND planned_operation_id IS NULL AND suppression_operation_id IS NULL "
    "AND kind IN ('created','content_modified','metadata_modified') "
    "AND observed_platform_key=?3 AND observed_generation=?4 "
    "AND observed_creation_evidence=?5 AND observed_journal_id=?6 "
    "AND observed_usn>0 AND after_placement=?7 THEN 0 ELSE 1 END),0) "
    "FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 "
    "AND status IN ('pending','coalesced','planned','blocked')";

constexpr std::string_view attempt_shape_counts_sql =
    "SELECT COUNT(*),"
    "COUNT(*) FILTER (WHERE attempt_number=0 AND state='runnable' AND failure_category IS NULL),"
    "COUNT(*) FILTER (WHERE attempt_number=1 AND state='blocked' AND failure_category='reconcile_mutation') "
    "FROM operation_attempts WHERE root_key=?1 AND operation_id=?2";

constexpr std::string_view recovery_registration_anchor_sql =
    "SELECT authority.active_authority_generation,authority.recovery_projection_revision,"
    "registration.work_revision,registration.recovery_area_path,registration.directory_identity,"
    "platform.registration_tag,platform.provider_registration_version "
    "FROM root_authority_state AS authority JOIN recovery_registrations AS registration "
    "ON registration.root_key=authority.root_key "
    "AND registration.authority_generation=authority.active_authority_generation "
    "JOIN sync_root_platforms AS platform ON platform.root_key=authority.root_key AND platform.platform='windows' "
    "WHERE authority.root_key=?1 AND authority.active_authority_generation IS NOT NULL "
    "AND registration.state='active'";

constexpr std::string_view recovery_record_anchor_sql =
    "SELECT authority.active_authority_generation,authority.recovery_projection_revision,"
    "recovery.operation_revision,recovery.destination_parent_scope_virtual_path,"
    "recovery.destination_parent_platform_local_identity,recovery.destination_parent_link_token,"
    "recovery.destination_parent_identity_generation,platform.registration_tag,"
    "platform.provider_registration_version "
    "FROM root_authority_state AS authority JOIN recovery_records AS recovery "
    "ON recovery.root_key=authority.root_key AND recovery.authority_generation=authority.active_authority_generation "
    "JOIN conflict_generations AS generation ON generation.root_key=recovery.root_key "
    "AND generation.conflict_id=recovery.conflict_id AND generation.generation=recovery.family_generation "
    "JOIN sync_root_platforms AS platform ON platform.root_key=recovery.root_key AND platform.platform='windows' "
    "WHERE authority.root_key=?1 AND authority.active_authority_generation IS NOT NULL "
    "AND recovery.record_kind='ordinary' AND recovery.link_validity='valid' AND recovery.resolution_state='durable' "
    "AND recovery.operation_revision=generation.active_operation_revision "
    "AND generation.generation_state='local_copy_durable' ORDER BY recovery.recovery_id LIMIT 1";

constexpr std::string_view object_journal_summary_sql =
    "SELECT COUNT(*),COALESCE(MIN(journal.sequence),0),COALESCE(MAX(journal.sequence),0),"
    "COALESCE(SUM(CASE WHEN journal.source='initial_scan' AND journal.status='pending' "
    "AND journal.planned_operation_id IS NULL AND journal.suppression_operation_id IS NULL "
    "AND journal.suppression_key IS NULL AND journal.before_placement IS NULL "
    "AND journal.after_placement IS object.current_placement AND journal.observed_platform_key IS object.platform_key "
    "AND journal.observed_generation=object.platform_identity_generation "
    "AND journal.observed_creation_evidence=object.creation_evidence "
    "AND journal.observed_journal_id IS object.journal_id "
    "AND journal.observed_usn IS object.observed_usn AND journal.observed_usn>0 "
    "AND journal.observed_size=object.current_size "
    "AND journal.observed_modified_100ns=object.current_modified_100ns "
    "AND ((journal.sequence=1 AND journal.kind='created') OR (journal.sequence>1 AND journal.kind='metadata_modified')) "
    "THEN 0 ELSE 1 END),0),"
    "EXISTS(SELECT 1 FROM stable_content_snapshots WHERE root_key=?1 AND local_object_id=?2) "
    "OR EXISTS(SELECT 1 FROM preoperation_proposals WHERE root_key=?1 AND local_object_id=?2) "
    "OR EXISTS(SELECT 1 FROM mutation_echo_expectations WHERE root_key=?1 AND local_object_id=?2) "
    "FROM local_observation_journal AS journal JOIN local_objects AS object "
    "ON object.root_key=journal.root_key AND object.local_object_id=journal.local_object_id "
    "WHERE journal.root_key=?1 AND journal.local_object_id=?2";

constexpr std::string_view conflict_attention_counts_sql =
    "SELECT (SELECT COUNT(*) FROM conflict_records WHERE root_key=?1 AND conflict_state<>'resolved'),"
    "(SELECT COUNT(*) FROM recovery_records WHERE root_key=?1 AND resolution_state='durable'),"
    "(SELECT COUNT(*) FROM recovery_records WHERE root_key=?1 AND resolution_state='durable' "
    "AND notification_state='visible' AND EXISTS(SELECT 1 FROM local_conflict_attention attention "
    "WHERE attention.recovery_id=recovery_records.recovery_id AND attention.review_state='needs_review')),"
    "(SELECT COUNT(*) FROM recovery_records recovery JOIN local_conflict_attention attention USING(recovery_id) "
    "WHERE recovery.root_key=?1 AND recovery.resolution_state='durable' AND attention.review_state='needs_review'),"
    "(SELECT COUNT(*) FROM recovery_records WHERE root_key=?1 AND resolution_state='durable' "
    "AND notification_state='visible')";

constexpr sql::ConstText family_task = "WHERE task.root_key=?1 AND task.generation=1 ";
constexpr sql::ConstText affects_either =
    "AND EXISTS(SELECT 1 FROM json_each(task.affected_identities) WHERE value IN (?3,?4))),";

constexpr sql::ConstText residue_head =
    "SELECT (SELECT COUNT(*) FROM namespace_reservations AS reservation WHERE reservation.root_key=?1 "
    "AND reservation.reservation_owner_id=?2 AND reservation.reservation_owner_kind IN ('conflict','recovery')),"
    "(SELECT COUNT(*) FROM operation_tasks AS task " + family_task +
    "AND task.intent IN ('preserve_conflict','apply_remote_placement','apply_remote_tombstone','upload_content') " +
    affects_either +
    "(SELECT COUNT(*) FROM operation_dependencies AS dependency JOIN operation_tasks AS task "
    "ON task.root_key=dependency.root_key AND task.operation_id=dependency.operation_id " + family_task +
    affects_either +
    "(SELECT COUNT(*) FROM operation_attempts AS attempt JOIN operation_tasks AS task "
    "ON task.root_key=attempt.root_key AND task.operation_id=attempt.operation_id " + family_task;

constexpr auto residue_tail =
    affects_either +
    "(SELECT COUNT(*) FROM remote_apply_checkpoints AS checkpoint JOIN operation_tasks AS task "
    "ON task.root_key=checkpoint.root_key AND task.operation_id=checkpoint.operation_id " + family_task +
    affects_either +
    "(SELECT COUNT(*) FROM mutation_receipts AS receipt JOIN operation_tasks AS task "
    "ON task.root_key=receipt.root_key AND task.operation_id=receipt.operation_id " + family_task + affects_either +
    "(SELECT COUNT(*) FROM recovery_records WHERE root_key=?1 AND conflict_id=?2)";

constexpr auto residue_counts_sql = residue_head + residue_tail;
constexpr auto residue_counts_except_sql = residue_head + "AND task.operation_id<>?5 " + residue_tail;

constexpr std::string_view local_only_family_counts_sql =
    "SELECT (SELECT COUNT(*) FROM operation_tasks WHERE root_key=?1 AND generation=1 "
    "AND operation_id IN (?2,?3,?4)),"
    "(SELECT COUNT(*) FROM operation_dependencies WHERE root_key=?1 AND operation_id=?3 "
    "AND depends_on_operation_id=?2) + (SELECT COUNT(*) FROM operation_dependencies WHERE root_key=?1 "
    "AND operation_id=?4 AND depends_on_operation_id=?3),"
    "(SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=0 "
    "AND state='cancelled' AND failure_category='capability_disabled') + (SELECT COUNT(*) FROM operation_attempts "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=1 AND state='runnable' AND failure_category IS NULL),"
    "(SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id IN (?3,?4) AND attempt_number=0 "
    "AND state='cancelled' AND failure_category='capability_disabled'),"
    "(SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id IN (?2,?3,?4)),"
    "(SELECT COUNT(*) FROM preservation_checkpoints WHERE root_key=?1 AND operation_id=?2 AND attempt_number=1 "
    "AND family_id=?5 AND family_generation=1 AND operation_revision=1 AND phase='preservation_pending'),"
    "(SELECT COUNT(*) FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id IN (?3,?4))";

constexpr std::string_view task_plan_header_sql =
    "SELECT generation,task_count,task_count_known,(SELECT COUNT(*) FROM sync_tree_items WHERE root_key=?) "
    "FROM task_plans WHERE root_key=?";

constexpr std::string_view known_plan_size_sql =
    "SELECT generation,task_count FROM task_plans WHERE root_key=? AND task_count_known=1";

template <class T, class Map>
sql::Result<T> single_row(sql::Connection& conn, std::string_view statement, sql::Params params, Map map) {
  return conn.query_single_row(statement, params, map, sql::Caching::uncached);
}

sql::Result<TerminalDeletionFactsRow> map_terminal_deletion_facts_row(const sql::Row& row) {
  TerminalDeletionFactsRow f;
  return sql::RowColumns(row)(f.deletion_sequence)(f.preterminal_clean)(f.preterminal_lifecycle)(
  f.preterminal_dirty_state)(f.preterminal_identity_generation)(f.preterminal_linked_item_id)(
  f.preterminal_linked_scope_id)(f.preterminal_base_revision)(f.preterminal_base_content_version)(
  f.preterminal_base_fingerprint)(f.preterminal_placement)(f.preterminal_reservation_digest)(
  f.preterminal_facts_digest)(f.lifecycle)(f.dirty_state)(f.platform_identity_generation)(
  f.linked_item_id)(f.linked_scope_id)(f.current_placement)
  .finish(std::move(f));
}

sql::Result<ItemRuntimeBaseRow> map_item_runtime_base_row(const sql::Row& row) {
  ItemRuntimeBaseRow r;
  return sql::RowColumns(row)(r.base_revision)(r.base_content_version)(
  r.base_content_fingerprint)
  .finish(std::move(r));
}

sql::Result<FileCreateEchoProofRow> map_file_create_echo_proof_row(const sql::Row& row) {
  FileCreateEchoProofRow r;
  return sql::RowColumns(row)(r.revision)(r.size)(r.content_hash)(r.content_version)(r.checkpoint_revision)
  .finish(std::move(r));
}

sql::Result<ObservationJournalCounts> map_observation_journal_counts(const sql::Row& row) {
  ObservationJournalCounts c;
  return sql::RowColumns(row)(c.open)(c.created)(c.non_matching).finish(std::move(c));
}

sql::Result<AttemptShapeCounts> map_attempt_shape_counts(const sql::Row& row) {
  AttemptShapeCounts c;
  return sql::RowColumns(row)(c.attempts)(c.fresh_runnable)(
  c.blocked_reconcile)
  .finish(std::move(c));
}

sql::Result<RecoveryRegistrationAnchorRow> map_recovery_registration_anchor_row(const sql::Row& row) {
  RecoveryRegistrationAnchorRow r;
  return sql::RowColumns(row)(r.active_authority_generation)(r.recovery_projection_revision)(r.work_revision)(
  r.recovery_area_path)(r.directory_identity)(r.registration_tag)(r.provider_registration_version)
  .finish(std::move(r));
}

sql::Result<RecoveryRecordAnchorRow> map_recovery_record_anchor_row(const sql::Row& row) {
  RecoveryRecordAnchorRow r;
  return sql::RowColumns(row)(r.active_authority_generation)(r.recovery_projection_revision)(
  r.operation_revision)(r.destination_parent_scope_virtual_path)(
  r.destination_parent_platform_local_identity)(r.destination_parent_link_token)(
  r.destination_parent_identity_generation)(r.registration_tag)(r.provider_registration_version)
  .finish(std::move(r));
}

sql::Result<ObjectJournalSummaryRow> map_object_journal_summary_row(const sql::Row& row) {
  ObjectJournalSummaryRow r;
  return sql::RowColumns(row)(r.entries)(r.smallest_sequence)(r.largest_sequence)(r.unclean_entries)(
  r.has_side_records)
  .finish(std::move(r));
}

sql::Result<ConflictAttentionCounts> map_conflict_attention_counts(const sql::Row& row) {
  ConflictAttentionCounts c;
  return sql::RowColumns(row)(c.open_conflicts)(c.durable_recoveries)(c.visible_recoveries_needing_review)(
  c.recoveries_needing_review)(c.visible_recoveries)
  .finish(std::move(c));
}

sql::Result<LocalOnlyFamilyCounts> map_local_only_family_counts(const sql::Row& row) {
  LocalOnlyFamilyCounts c;
  return sql::RowColumns(row)(c.tasks)(c.dependency_links)(c.preservation_attempts)(c.cancelled_followers)(
  c.attempts)(c.preservation_checkpoints)(c.remote_apply_checkpoints)
  .finish(std::move(c));
}

sql::Result<TaskPlanHeaderRow> map_task_plan_header_row(const sql::Row& row) {
  TaskPlanHeaderRow r;
  return sql::RowColumns(row)(r.generation)(r.task_count)(
  r.task_count_known)(r.tree_items)
  .finish(std::move(r));
}

sql::Result<KnownPlanSizeRow> map_known_plan_size_row(const sql::Row& row) {
  KnownPlanSizeRow r;
  return sql::RowColumns(row)(r.generation)(r.task_count).finish(std::move(r));
}

sql::Result<EchoContentBaseRow> map_echo_content_base(const sql::Row& row) {
  EchoContentBaseRow r;
  return sql::RowColumns(row)(r.revision)(r.content_version)(r.fingerprint)(r.size)(r.checkpoint_revision).finish(
      std::move(r));
}

sql::Result<ConflictFamilyResidueCounts> map_residue(const sql::Row& row) {
  ConflictFamilyResidueCounts c;
  return sql::RowColumns(row)(c.reservations)(c.tasks)(c.dependencies)(c.attempts)(c.remote_apply_checkpoints)(
             c.receipts)(c.recovery_records)
      .finish(std::move(c));
}

}  // namespace

sql::Result<TerminalDeletionFactsRow> load_terminal_deletion_facts_row(sql::Connection& conn, const RootKey& root_key,
                                                                       const LocalObjectId& local_object_id) {
  return single_row<TerminalDeletionFactsRow>(
      conn, terminal_deletion_facts_sql, {root_key.view(), sql::blob(local_object_id.bytes())},
      map_terminal_deletion_facts_row);
}

sql::Result<ItemRuntimeBaseRow> load_item_runtime_base_row(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view item_id, std::string_view scope_id) {
  return single_row<ItemRuntimeBaseRow>(conn, item_runtime_base_sql, {root_key.view(), item_id, scope_id},
                                        map_item_runtime_base_row);
}

sql::Result<EchoContentBaseRow> load_bound_file_update_echo_base(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view operation_id,
                                                                 std::int64_t attempt_count,
                                                                 std::string_view conflict_id) {
  return single_row<EchoContentBaseRow>(conn, bound_echo_base_sql.view(),
                                        {root_key.view(), operation_id, attempt_count, conflict_id},
                                        map_echo_content_base);
}

sql::Result<EchoContentBaseRow> load_file_update_echo_base(sql::Connection& conn, const RootKey& root_key,
                                                           std::string_view operation_id, bool exact_only) {
  return single_row<EchoContentBaseRow>(conn, file_update_echo_base_sql.view(),
                                        {root_key.view(), operation_id, exact_only}, map_echo_content_base);
}

sql::Result<FileCreateEchoProofRow> load_file_create_echo_proof_row(sql::Connection& conn, const RootKey& root_key,
                                                                    const LocalObjectId& local_object_id,
                                                                    const CreatedItemFacts& item) {
  return single_row<FileCreateEchoProofRow>(
      conn, file_create_echo_proof_sql,
      {root_key.view(), sql::blob(local_object_id.bytes()), sql::null, item.item_id, item.size, item.content_hash,
       item.revision},
      map_file_create_echo_proof_row);
}

sql::Result<ObservationJournalCounts> load_observation_journal_counts(sql::Connection& conn, const RootKey& root_key,
                                                                      const LocalObjectId& local_object_id,
                                                                      const ObservedIdentity& identity) {
  return single_row<ObservationJournalCounts>(
      conn, observation_journal_counts_sql,
      {root_key.view(), sql::blob(local_object_id.bytes()), sql::blob(identity.platform_key.bytes()),
       identity.identity_generation, identity.creation_evidence, sql::blob(identity.journal_id), identity.placement},
      map_observation_journal_counts);
}

sql::Result<AttemptShapeCounts> load_attempt_shape_counts(sql::Connection& conn, const RootKey& root_key,
                                                          std::string_view operation_id) {
  return single_row<AttemptShapeCounts>(conn, attempt_shape_counts_sql, {root_key.view(), operation_id},
                                        map_attempt_shape_counts);
}

sql::Result<RecoveryRegistrationAnchorRow> load_recovery_registration_anchor_row(sql::Connection& conn,
                                                                                 const RootKey& root_key) {
  // Read as a list: GCC 12 takes the single-row form of this record for a
  // free of a stack object (-Wfree-nonheap-object), wrongly.
  auto rows = conn.query_rows(recovery_registration_anchor_sql, {root_key.view()},
                              map_recovery_registration_anchor_row, sql::Caching::uncached);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    sql::DatabaseError none;
    none.kind = sql::DatabaseErrorKind::query_returned_no_rows;
    return std::unexpected(std::move(none));
  }
  return std::move(rows->front());
}

sql::Result<RecoveryRecordAnchorRow> load_recovery_record_anchor_row(sql::Connection& conn, const RootKey& root_key) {
  return single_row<RecoveryRecordAnchorRow>(
      conn, recovery_record_anchor_sql, {root_key.view()}, map_recovery_record_anchor_row);
}

sql::Result<ObjectJournalSummaryRow> load_object_journal_summary_row(sql::Connection& conn, const RootKey& root_key,
                                                                     const LocalObjectId& local_object_id) {
  return single_row<ObjectJournalSummaryRow>(
      conn, object_journal_summary_sql, {root_key.view(), sql::blob(local_object_id.bytes())},
      map_object_journal_summary_row);
}

sql::Result<ConflictAttentionCounts> load_conflict_attention_counts(sql::Connection& conn, const RootKey& root_key) {
  return single_row<ConflictAttentionCounts>(
      conn, conflict_attention_counts_sql, {root_key.view()}, map_conflict_attention_counts);
}

sql::Result<ConflictFamilyResidueCounts> load_conflict_family_residue_counts(sql::Connection& conn,
                                                                             const RootKey& root_key,
                                                                             std::string_view conflict_id,
                                                                             std::string_view first_identity,
                                                                             std::string_view second_identity) {
  return single_row<ConflictFamilyResidueCounts>(
      conn, residue_counts_sql.view(), {root_key.view(), conflict_id, first_identity, second_identity}, map_residue);
}

sql::Result<ConflictFamilyResidueCounts> load_conflict_family_residue_counts_except(
    sql::Connection& conn, const RootKey& root_key, std::string_view conflict_id, std::string_view first_identity,
    std::string_view second_identity, std::string_view except_operation_id) {
  return single_row<ConflictFamilyResidueCounts>(
      conn, residue_counts_except_sql.view(),
      {root_key.view(), conflict_id, first_identity, second_identity, except_operation_id}, map_residue);
}

sql::Result<LocalOnlyFamilyCounts> load_local_only_family_counts(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view preservation_operation_id,
                                                                 std::string_view first_follower_id,
                                                                 std::string_view second_follower_id,
                                                                 std::string_view family_id) {
  return single_row<LocalOnlyFamilyCounts>(
      conn, local_only_family_counts_sql,
      {root_key.view(), preservation_operation_id, first_follower_id, second_follower_id, family_id},
      map_local_only_family_counts);
}

sql::Result<TaskPlanHeaderRow> load_task_plan_header_row(sql::Connection& conn, const RootKey& root_key) {
  return single_row<TaskPlanHeaderRow>(conn, task_plan_header_sql, {root_key.view(), root_key.view()},
                                       map_task_plan_header_row);
}

sql::Result<KnownPlanSizeRow> load_known_plan_size_row(sql::Connection& conn, const RootKey& root_key) {
  return single_row<KnownPlanSizeRow>(conn, known_plan_size_sql, {root_key.view()}, map_known_plan_size_row);
}

}  // namespace velmora::core
