#include "store/conflicts/preservation_work_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr auto work_claim_text =
    "SELECT work.work_kind,work.eligibility_state,work.root_key,work.authority_generation,work.operation_sort_key" +
    runnable_preservation_work + " AND work.work_id=?1 AND work.work_revision=?2";
constexpr std::string_view work_claim_sql = work_claim_text;

constexpr std::string_view work_authority_sql =
    "SELECT work.work_kind,work.eligibility_state,work.root_key,work.authority_generation,"
    "authority.active_authority_generation,authority.recovery_projection_revision,work.operation_sort_key "
    "FROM preservation_work_items AS work JOIN root_authority_state AS authority ON authority.root_key=work.root_key "
    "WHERE work.work_id=?1 AND work.work_revision=?2";

constexpr auto finalization_text =
    "SELECT work.root_key,work.authority_generation,checkpoint.operation_id,checkpoint.family_generation,"
    "checkpoint.operation_revision,checkpoint.destination_identity,checkpoint.destination_fingerprint,"
    "checkpoint.selected_parent_kind,checkpoint.selected_parent_identity,checkpoint.selected_parent_link_token,"
    "checkpoint.selected_parent_identity_generation,conflict.apply_operation_id,conflict.upload_operation_id" +
    durable_copy_finalization +
    " AND recovery.link_validity='valid' AND EXISTS(SELECT 1 FROM sync_scopes AS scope "
    "WHERE scope.root_key=conflict.root_key AND scope.scope_id=conflict.scope_id "
    "AND scope.role IN ('owner','collaborator'))";
constexpr std::string_view finalization_sql = finalization_text;

constexpr std::string_view checkpoint_revision_sql =
    "SELECT checkpoint.attempt_number,checkpoint.family_generation,operation.expected_revision "
    "FROM preservation_checkpoints AS checkpoint JOIN operation_tasks AS operation "
    "ON operation.root_key=checkpoint.root_key AND operation.operation_id=checkpoint.operation_id "
    "WHERE checkpoint.root_key=?1 AND checkpoint.authority_generation=?2 AND checkpoint.operation_id=?3 "
    "AND checkpoint.work_revision=?4";

constexpr std::string_view conflict_upload_attempt_sql =
    "SELECT task.operation_id,attempt.attempt_number FROM operation_tasks AS task "
    "JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "WHERE task.root_key=?1 AND task.intent='upload_content' "
    "AND EXISTS(SELECT 1 FROM json_each(task.affected_identities) AS identity WHERE identity.value=?2) "
    "AND EXISTS(SELECT 1 FROM conflict_records AS conflict WHERE conflict.root_key=task.root_key "
    "AND conflict.item_id=?2 AND conflict.conflict_kind='unique_content' "
    "AND conflict.upload_operation_id=task.operation_id AND conflict.active_tail_generation IS NOT NULL) "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id) "
    "AND attempt.state IN ('pending','runnable') "
    "ORDER BY task.created_order DESC,task.operation_id DESC LIMIT 1";

}  // namespace

sql::Result<PreservationWorkClaimRow> map_preservation_work_claim_row(const sql::Row& row) {
  PreservationWorkClaimRow r;
  return sql::RowColumns(row)(r.work_kind)(r.eligibility_state)(r.root_key)(r.authority_generation)(
             r.operation_sort_key)
      .finish(std::move(r));
}

sql::Result<PreservationWorkClaimRow> read_preservation_work_claim_row(sql::Connection& conn,
                                                                       std::span<const std::uint8_t> work_id,
                                                                       std::int64_t work_revision) {
  return conn.query_single_row(work_claim_sql, {sql::blob(work_id), work_revision}, map_preservation_work_claim_row,
                               sql::Caching::uncached);
}

sql::Result<PreservationWorkAuthorityRow> map_preservation_work_authority_row(const sql::Row& row) {
  PreservationWorkAuthorityRow r;
  return sql::RowColumns(row)(r.work_kind)(r.eligibility_state)(r.root_key)(r.authority_generation)(
             r.active_authority_generation)(r.recovery_projection_revision)(r.operation_sort_key)
      .finish(std::move(r));
}

sql::Result<PreservationWorkAuthorityRow> read_preservation_work_authority_row(sql::Connection& conn,
                                                                               std::span<const std::uint8_t> work_id,
                                                                               std::int64_t work_revision) {
  return conn.query_single_row(work_authority_sql, {sql::blob(work_id), work_revision},
                               map_preservation_work_authority_row, sql::Caching::uncached);
}

sql::Result<PreservationFinalizationRow> map_preservation_finalization_row(const sql::Row& row) {
  PreservationFinalizationRow r;
  return sql::RowColumns(row)(r.root_key)(r.authority_generation)(r.operation_id)(r.family_generation)(
             r.operation_revision)(r.destination_identity)(r.destination_fingerprint)(r.selected_parent_kind)(
             r.selected_parent_identity)(r.selected_parent_link_token)(r.selected_parent_identity_generation)(
             r.apply_operation_id)(r.upload_operation_id)
      .finish(std::move(r));
}

sql::Result<PreservationFinalizationRow> read_preservation_finalization_row(sql::Connection& conn,
                                                                            std::span<const std::uint8_t> work_id,
                                                                            std::int64_t work_revision) {
  return conn.query_single_row(finalization_sql, {sql::blob(work_id), work_revision},
                               map_preservation_finalization_row, sql::Caching::uncached);
}

sql::Result<CheckpointRevisionTriple> map_checkpoint_revision_triple(const sql::Row& row) {
  CheckpointRevisionTriple r;
  return sql::RowColumns(row)(r.attempt_number)(r.family_generation)(r.expected_revision).finish(std::move(r));
}

sql::Result<CheckpointRevisionTriple> read_checkpoint_revision_triple(sql::Connection& conn,
                                                                      const PreservationCheckpointKey& key) {
  return conn.query_single_row(checkpoint_revision_sql,
                               {key.root_key, key.authority_generation, key.operation_id, key.work_revision},
                               map_checkpoint_revision_triple, sql::Caching::uncached);
}

sql::Result<ConflictUploadAttemptPair> map_conflict_upload_attempt_pair(const sql::Row& row) {
  ConflictUploadAttemptPair r;
  return sql::RowColumns(row)(r.operation_id)(r.attempt_number).finish(std::move(r));
}

sql::Result<ConflictUploadAttemptPair> read_conflict_upload_attempt_pair(sql::Connection& conn,
                                                                         std::string_view root_key,
                                                                         std::string_view item_id) {
  return conn.query_single_row(conflict_upload_attempt_sql, {root_key, item_id}, map_conflict_upload_attempt_pair,
                               sql::Caching::uncached);
}

}  // namespace velmora::core
