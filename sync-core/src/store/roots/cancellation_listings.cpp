#include "store/roots/cancellation_listings.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

// The candidate's attempt 0 never ran, and nothing else of its operation
// exists: no other attempt, no receipt, no transfer checkpoint.
constexpr sql::ConstText cancellable_untouched_attempt =
    " AND EXISTS(SELECT 1 FROM operation_attempts AS first WHERE first.root_key=task.root_key"
    " AND first.operation_id=task.operation_id AND first.attempt_number=0"
    " AND first.state IN ('pending','runnable') AND first.lease_generation IS NULL"
    " AND first.started_unix_ms IS NULL AND first.finished_unix_ms IS NULL AND first.retry_count=0"
    " AND first.checkpoint_revision=0)"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=task.root_key"
    " AND other.operation_id=task.operation_id AND other.attempt_number<>0)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=task.root_key"
    " AND receipt.operation_id=task.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=task.root_key"
    " AND checkpoint.operation_id=task.operation_id)";

constexpr sql::ConstText cancellable_candidate_task =
    " FROM operation_tasks AS task WHERE task.root_key=?1 AND task.operation_id<>?2"
    " AND (?4 IS NULL OR task.operation_id>?4)";
constexpr sql::ConstText cancellable_folder_or_delete_plan =
    " AND task.intent='reconcile_local_observation'"
    " AND json_extract(task.payload,'$.payload.LocalMutationPlanV1.draft_intent') IN ('create_folder','delete')";

constexpr auto cancellable_candidates_text =
    "SELECT task.operation_id,task.payload,task.source_event_ids,NULL,'source'" + cancellable_candidate_task +
    cancellable_folder_or_delete_plan + cancellable_untouched_attempt +
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff WHERE handoff.root_key=task.root_key"
    " AND handoff.source_operation_id=task.operation_id)"
    " UNION ALL "
    "SELECT task.operation_id,task.payload,task.source_event_ids,handoff.mutation_operation_id,'namespace_target'"
    " FROM operation_tasks AS task"
    " JOIN operation_attempts AS own ON own.root_key=task.root_key AND own.operation_id=task.operation_id"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=task.root_key"
    " AND handoff.source_operation_id=task.operation_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=task.root_key AND echo.operation_id=task.operation_id"
    " JOIN operation_attempts AS target ON target.root_key=handoff.root_key"
    " AND target.operation_id=handoff.mutation_operation_id"
    " WHERE task.root_key=?1 AND task.operation_id<>?2 AND (?4 IS NULL OR task.operation_id>?4)" +
    cancellable_folder_or_delete_plan +
    // The plan's own attempt was born succeeded and never ran.
    " AND own.attempt_number=0 AND own.state='succeeded' AND own.finished_unix_ms=0"
    " AND own.lease_generation IS NULL AND own.started_unix_ms IS NULL AND own.retry_count=0"
    " AND own.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=task.root_key"
    " AND other.operation_id=task.operation_id AND other.attempt_number<>0)"
    " AND echo.authority_generation=?3 AND echo.response_state='pending' AND echo.scan_state='pending'"
    " AND echo.echo_state='pending' AND echo.authoritative_echo_revision IS NULL"
    " AND target.attempt_number=0 AND target.state IN ('pending','runnable') AND target.lease_generation IS NULL"
    " AND target.started_unix_ms IS NULL AND target.finished_unix_ms IS NULL AND target.retry_count=0"
    " AND target.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=target.root_key"
    " AND other.operation_id=target.operation_id AND other.attempt_number<>0)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=target.root_key"
    " AND receipt.operation_id=target.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=target.root_key"
    " AND checkpoint.operation_id=target.operation_id)"
    " UNION ALL "
    "SELECT task.operation_id,task.payload,task.source_event_ids,NULL,'namespace_followup_upload'" + cancellable_candidate_task +
    " AND task.intent='upload_content'"
    " AND json_type(task.payload,'$.payload.UploadContent.namespace_content_followup')='object'" +
    cancellable_untouched_attempt + " ORDER BY 1 LIMIT 9";

}  // namespace

namespace listing_sql {
const std::string_view namespace_mutation_candidates = cancellable_candidates_text;
}  // namespace listing_sql

sql::Result<DirectoryDeleteCancellationPageRow> read_directory_delete_cancellation_page_row(const sql::Row& row) {
  DirectoryDeleteCancellationPageRow r;
  return sql::RowColumns(row)(r.operation_id)(r.source_event_ids)(r.payload).finish(std::move(r));
}

sql::Result<NamespaceMutationCandidateRow> read_namespace_mutation_candidate_row(const sql::Row& row) {
  NamespaceMutationCandidateRow r;
  return sql::RowColumns(row)(r.operation_id)(r.payload)(r.source_event_ids)(r.mutation_operation_id)(
             r.candidate_role)
      .finish(std::move(r));
}

}  // namespace velmora::core
