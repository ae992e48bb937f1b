#include "store/operation_tasks/dispatch_rows.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/roots/echo_expectation_reads.h"
#include "store/roots/remote_item_statements.h"

namespace velmora::core {

namespace {

// The first row, or nothing when the statement yields none.
template <class T, class Read>
sql::Result<std::optional<T>> first_row(sql::Connection& conn, std::string_view statement, sql::Params params,
                                        Read read) {
  auto row = conn.query_single_row(statement, params, read, sql::Caching::uncached);
  if (!row) {
    if (row.error().is_no_rows()) return std::optional<T>();
    return std::unexpected(std::move(row.error()));
  }
  return std::optional<T>(std::move(*row));
}

constexpr std::string_view local_observation_task_sql =
    "SELECT payload,source_event_ids,generation FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 "
    "AND intent='reconcile_local_observation'";
constexpr std::string_view echo_expectation_sql = echo_read_sql::load_echo_expectation_row;
constexpr std::string_view local_object_sql =
    "SELECT platform_key,platform_identity_generation,creation_evidence,journal_id,observed_usn,kind,lifecycle,"
    "dirty_state,linked_item_id,linked_scope_id,current_placement,current_size,current_modified_100ns,"
    "local_change_sequence,base_remote_revision,base_content_size,base_fingerprint,base_content_version,"
    "last_event_id,last_event_unix_ms,last_order FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
constexpr std::string_view observation_event_sql =
    "SELECT local_object_id,sequence,planned_operation_id,status,kind,observed_platform_key,observed_generation,"
    "observed_creation_evidence,observed_size,observed_modified_100ns,after_placement FROM local_observation_journal "
    "WHERE root_key=?1 AND event_id=?2";
constexpr std::string_view item_state_sql = remote_item_sql::item_tree_and_runtime;

constexpr std::string_view restoration_lease_sql =
    "SELECT task.operation_id,task.payload,checkpoint.attempt_number,attempt.lease_generation,"
    "checkpoint.prepared_context_json FROM operation_tasks AS task "
    "JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=task.root_key "
    "AND checkpoint.operation_id=task.operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key "
    "AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number "
    "WHERE task.root_key=?1 AND (?2 IS NULL OR task.operation_id=?2) "
    "AND task.intent='reconcile_local_observation' "
    "AND json_type(task.payload,'$.payload.NamespaceRestorationV1')='object' "
    "AND checkpoint.effect='relocate_same_link' AND checkpoint.expected_prior_presence='online_only' "
    "AND checkpoint.phase='running_lease' AND checkpoint.terminal_disposition IS NULL "
    "AND attempt.state IN ('running','blocked') ORDER BY task.operation_id LIMIT 2";

}  // namespace

sql::Result<std::optional<TaskDefinitionRow>> read_task_definition_row(sql::Connection& conn, const RootKey& root_key,
                                                                       std::string_view operation_id) {
  return first_row<TaskDefinitionRow>(conn, operation_read_sql::definition_columns, {root_key.view(), operation_id},
                                      &read_task_definition_columns);
}

sql::Result<std::optional<TaskSummaryRow>> read_task_summary_row(sql::Connection& conn, const RootKey& root_key,
                                                                 std::string_view operation_id) {
  return first_row<TaskSummaryRow>(conn, operation_read_sql::intent_family_sources_payload,
                                   {root_key.view(), operation_id}, &read_task_summary_columns);
}

sql::Result<std::optional<LocalObservationTaskRow>> read_local_observation_task_row(sql::Connection& conn,
                                                                                    const RootKey& root_key,
                                                                                    std::string_view operation_id) {
  return first_row<LocalObservationTaskRow>(conn, local_observation_task_sql, {root_key.view(), operation_id},
                                            [](const sql::Row& row) {
                                              LocalObservationTaskRow r;
                                              return sql::RowColumns(row)(r.payload)(r.source_event_ids)(
                                                         r.generation)
                                                  .finish(std::move(r));
                                            });
}

sql::Result<std::optional<LeasedAttemptRow>> read_newest_attempt_row(sql::Connection& conn, const RootKey& root_key,
                                                                      std::string_view operation_id) {
  return first_row<LeasedAttemptRow>(conn, operation_read_sql::latest_attempt_lease_start,
                                     {root_key.view(), operation_id}, &read_leased_attempt_columns);
}

sql::Result<std::optional<EchoExpectationRow>> read_echo_expectation_row(sql::Connection& conn,
                                                                         const RootKey& root_key,
                                                                         std::string_view operation_id) {
  return first_row<EchoExpectationRow>(
      conn, echo_expectation_sql, {root_key.view(), operation_id}, [](const sql::Row& row) {
        EchoExpectationRow r;
        return sql::RowColumns(row)(r.authority_generation)(r.client_mutation_id)(r.local_object_id)(r.sequence)(
                   r.expected_mutation_kind)(r.expected_item_kind)(r.expected_item_id)(r.expected_parent_item_id)(
                   r.expected_revision)(r.expected_placement)(r.response_state)(r.scan_state)(r.echo_state)(
                   r.authoritative_echo_revision)
            .finish(std::move(r));
      });
}

sql::RowColumns& read_local_object_columns(sql::RowColumns& c, LocalObjectRow& r) {
  c(r.platform_key)(r.platform_identity_generation)(r.creation_evidence)(r.journal_id)(r.observed_usn)(r.kind);
  c(r.lifecycle)(r.dirty_state)(r.linked_item_id)(r.linked_scope_id)(r.current_placement)(r.current_size);
  c(r.current_modified_100ns)(r.local_change_sequence)(r.base_remote_revision)(r.base_content_size);
  return c(r.base_fingerprint)(r.base_content_version)(r.last_event_id)(r.last_event_unix_ms)(r.last_order);
}

sql::Result<std::optional<LocalObjectRow>> read_local_object_row(sql::Connection& conn, const RootKey& root_key,
                                                                 const sql::Bytes& local_object_id) {
  return first_row<LocalObjectRow>(
      conn, local_object_sql, {root_key.view(), local_object_id}, [](const sql::Row& row) {
        LocalObjectRow r;
        sql::RowColumns c(row);
        return read_local_object_columns(c, r).finish(std::move(r));
      });
}

sql::Result<std::optional<ObservationEventRow>> read_observation_event_row(sql::Connection& conn,
                                                                           const RootKey& root_key,
                                                                           std::string_view event_id) {
  return first_row<ObservationEventRow>(
      conn, observation_event_sql, {root_key.view(), event_id}, [](const sql::Row& row) {
        ObservationEventRow r;
        return sql::RowColumns(row)(r.local_object_id)(r.sequence)(r.planned_operation_id)(r.status)(r.kind)(
                   r.observed_platform_key)(r.observed_generation)(r.observed_creation_evidence)(r.observed_size)(
                   r.observed_modified_100ns)(r.after_placement)
            .finish(std::move(r));
      });
}

sql::Result<std::optional<ItemStateRow>> read_item_state_row(sql::Connection& conn, const RootKey& root_key,
                                                             std::string_view item_id) {
  return first_row<ItemStateRow>(conn, item_state_sql, {root_key.view(), item_id}, [](const sql::Row& row) {
    ItemStateRow r;
    return sql::RowColumns(row)(r.scope_id)(r.role)(r.kind)(r.revision)(r.tombstone)(r.applied_revision)(
               r.local_mutation_state)(r.pending_remote_action)(r.conflict_state)(r.base_revision)(
               r.base_content_version)(r.base_content_fingerprint)
        .finish(std::move(r));
  });
}

sql::Result<std::optional<RestorationLeaseRow>> read_restoration_lease_row(
    sql::Connection& conn, const RootKey& root_key, std::optional<std::string_view> operation_id) {
  sql::Param operation = operation_id ? sql::Param(*operation_id) : sql::Param(std::nullopt);
  return first_row<RestorationLeaseRow>(conn, restoration_lease_sql, {root_key.view(), operation},
                                        [](const sql::Row& row) {
                                          RestorationLeaseRow r;
                                          return sql::RowColumns(row)(r.operation_id)(r.payload)(r.attempt_number)(
                                                     r.lease_generation)(r.prepared_context_json)
                                              .finish(std::move(r));
                                        });
}

}  // namespace velmora::core
