#include "store/remote_tree/settled_file_update_echo.h"

#include <string_view>
#include <utility>

#include "operation_store/journal_upload_binding.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/operation_tasks/replacement_bind_checks.h"
#include "store/operation_tasks/task_attempt_lookups.h"
#include "store/operation_tasks/upload_checksum_rule.h"
#include "store/operation_tasks/upload_source_plan.h"
#include "store/reservations/upload_lineage_checks.h"
#include "store/roots/echo_source_lookups.h"

namespace velmora::core {

namespace {

constexpr std::string_view ack_row_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM native_echo_acknowledgements WHERE root_key=?1 AND operation_id=?2)";

// The acknowledgement proves the local side saw the content no earlier than
// the snapshot and no later than the object's own observation. Without one,
// the options may accept a missing or a still-waiting acknowledgement; then
// (unless the upload is a namespace follow-up, which has no plan of its own)
// the journal entry must have been planned into the update plan the upload
// waits on, for exactly this echo.
constexpr sql::ConstText settled_ack_sql =
    "(EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=echo.root_key "
    "AND ack.operation_id=echo.operation_id AND ack.ack_state='acknowledged' AND ack.attempt_count>0 "
    "AND ack.ack_usn BETWEEN snapshot.observed_usn AND object.observed_usn) "
    "OR (((?4 AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=echo.root_key "
    "AND ack.operation_id=echo.operation_id)) "
    "OR (?5 AND EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=echo.root_key "
    "AND ack.operation_id=echo.operation_id AND ack.native_effects_uncertain=0 AND ack.ack_usn IS NULL "
    "AND ((ack.ack_state='pending' AND ack.attempt_count=0) OR (ack.ack_state='blocked' AND ack.attempt_count>0))))) "
    "AND (?6 OR EXISTS(SELECT 1 FROM operation_tasks AS plan WHERE plan.root_key=echo.root_key "
    "AND plan.operation_id=entry.planned_operation_id AND plan.intent='reconcile_local_observation' "
    "AND plan.executor_family='metadata' "
    "AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS source WHERE source.value=entry.event_id) "
    "AND entry.after_placement=echo.expected_placement "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=echo.expected_item_id "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.identity_generation')="
    "snapshot.platform_identity_generation "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')="
    "echo.authority_generation "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=echo.sequence "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.revision')=echo.expected_revision "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.content_version')>0 "
    "AND length(json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.fingerprint'))=32 "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.fingerprint') NOT GLOB '*[^0-9a-fA-F]*' "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS dep WHERE dep.root_key=echo.root_key "
    "AND dep.operation_id=echo.operation_id)=1 "
    "AND EXISTS(SELECT 1 FROM operation_dependencies AS dep WHERE dep.root_key=echo.root_key "
    "AND dep.operation_id=echo.operation_id AND dep.depends_on_operation_id=plan.operation_id) "
    "AND EXISTS(SELECT 1 FROM operation_attempts AS first WHERE first.root_key=plan.root_key "
    "AND first.operation_id=plan.operation_id AND first.attempt_number=0 AND first.state='succeeded' "
    "AND first.failure_category IS NULL)))))";

// The latest attempt finished the upload under a lease; no other attempt
// left work in doubt, except a retry that gave up before anything was
// stored. A deduplicated answer stored nothing, so it has no checkpoints; a
// stored upload has committed ones and no open one.
constexpr sql::ConstText settled_attempts_sql =
    "EXISTS(SELECT 1 FROM operation_attempts AS latest WHERE latest.root_key=echo.root_key "
    "AND latest.operation_id=echo.operation_id AND latest.attempt_number=(SELECT MAX(attempt_number) "
    "FROM operation_attempts AS any_attempt WHERE any_attempt.root_key=echo.root_key "
    "AND any_attempt.operation_id=echo.operation_id) "
    "AND latest.state='succeeded' AND latest.failure_category IS NULL AND latest.finished_unix_ms IS NOT NULL "
    "AND latest.attempt_number>0 AND latest.lease_generation IS NOT NULL "
    "AND ((latest.checkpoint_revision=0 AND receipt.semantic_result='deduplicated' "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS tc WHERE tc.root_key=echo.root_key "
    "AND tc.operation_id=echo.operation_id)) "
    "OR (latest.checkpoint_revision>0 AND receipt.semantic_result IS NULL "
    "AND EXISTS(SELECT 1 FROM transfer_checkpoints AS tc WHERE tc.root_key=echo.root_key "
    "AND tc.operation_id=echo.operation_id AND tc.committed=1) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS tc WHERE tc.root_key=echo.root_key "
    "AND tc.operation_id=echo.operation_id AND tc.committed=0)))) "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=echo.root_key "
    "AND other.operation_id=echo.operation_id AND other.attempt_number>0 AND other.state<>'succeeded' "
    "AND (other.checkpoint_revision>0 OR other.state IN ('running','waiting_retry','blocked')) "
    "AND NOT (other.state='waiting_retry' AND other.failure_category IN "
    "('source_invalidated_before_storage','preparation_transport_before_storage') "
    "AND other.checkpoint_revision=0 AND other.retry_count BETWEEN 1 AND 3 AND other.lease_generation IS NOT NULL "
    "AND other.started_unix_ms IS NOT NULL AND other.finished_unix_ms IS NULL))";

// ?1 root, ?2 upload, ?3 a superseded snapshot counts, ?4 no acknowledgement
// row is acceptable, ?5 a waiting acknowledgement is acceptable, ?6 the
// upload is a namespace follow-up. Every join is on a key, so at most one
// row comes back.
constexpr sql::ConstText settled_upload_proof_sql =
    "SELECT echo.local_object_id,echo.expected_item_id,echo.sequence,echo.authoritative_echo_revision,"
    "receipt.content_version FROM mutation_echo_expectations AS echo "
    "JOIN root_authority_generations AS authority ON authority.root_key=echo.root_key "
    "AND authority.authority_generation=echo.authority_generation "
    "JOIN operation_tasks AS task ON task.root_key=echo.root_key AND task.operation_id=echo.operation_id "
    "AND task.intent='upload_content' AND task.executor_family='transfer' "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id "
    "AND receipt.state='reconciled' AND receipt.content_version>0 AND receipt.remote_item_id IS NULL "
    "AND receipt.remote_revision IS NULL AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "AND (snapshot.snapshot_state='stable' OR (?3 AND snapshot.snapshot_state='superseded')) "
    "AND snapshot.size=echo.expected_size "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "AND object.kind='file' AND object.linked_item_id=echo.expected_item_id "
    "AND object.platform_key=snapshot.platform_key "
    "AND object.platform_identity_generation=snapshot.platform_identity_generation "
    "AND object.creation_evidence=snapshot.creation_evidence AND object.journal_id=snapshot.journal_id "
    "AND snapshot.observed_usn>0 AND snapshot.sequence<=object.local_change_sequence "
    "JOIN local_observation_journal AS entry ON entry.root_key=echo.root_key "
    "AND entry.local_object_id=echo.local_object_id AND entry.sequence=echo.sequence AND entry.status='settled' "
    "AND entry.kind='content_modified' AND entry.observed_platform_key=snapshot.platform_key "
    "AND entry.observed_generation=snapshot.platform_identity_generation "
    "AND entry.observed_creation_evidence=snapshot.creation_evidence "
    "AND entry.observed_journal_id=snapshot.journal_id AND entry.observed_usn=snapshot.observed_usn "
    "AND entry.observed_size=snapshot.size AND entry.observed_modified_100ns=snapshot.modified_100ns "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.expected_item_kind='file' AND echo.echo_state='echoed' AND echo.response_state='responded' "
    "AND echo.authoritative_echo_revision>echo.expected_revision "
    "AND lower(echo.expected_fingerprint)=" +
    promised_upload_checksum_sql + " AND " + settled_ack_sql + " AND " + settled_attempts_sql;

using Facts = std::optional<EchoReceiptFacts>;

std::expected<Facts, StoreError> read_facts(StateStore& store, std::string_view statement, sql::Params params) {
  auto row = sql::optional_row(
      store.connection().query_single_row(statement, params, &read_echo_receipt_row, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

// The replacement bind check decides for an upload that has an obligation;
// every other upload needs the settled-upload proof.
std::expected<Facts, StoreError> settled_facts(StateStore& store, const RootKey& root_key,
                                               const OperationId& operation_id, SettledEchoOptions options,
                                               bool superseded_snapshot_counts, bool namespace_followup) {
  auto obligation = load_bind_obligation_state(store, root_key, operation_id.view());
  if (!obligation) return std::unexpected(std::move(obligation.error()));
  if (*obligation) {
    auto satisfied = check_upload_replacement_bind(store, root_key, operation_id, options.force_endpoint_check, false);
    if (!satisfied) return std::unexpected(std::move(satisfied.error()));
    if (!*satisfied) return Facts{};
    return read_facts(store, echo_receipt_row_sql, {root_key.view(), operation_id.view()});
  }
  return read_facts(store, settled_upload_proof_sql.view(),
                    {root_key.view(), operation_id.view(), superseded_snapshot_counts, options.accept_missing_ack,
                     options.accept_pending_ack, namespace_followup});
}

}  // namespace

std::expected<Facts, StoreError> load_settled_file_update_echo(StateStore& store, const RootKey& root_key,
                                                               const OperationId& operation_id,
                                                               SettledEchoOptions options) {
  auto bound_version = bind_echo_request_content_version(store.connection(), root_key, operation_id);
  if (!bound_version) return std::unexpected(std::move(bound_version.error()));

  // A waiting acknowledgement, or none at all, is acceptable only for an
  // upload whose own plan still stands behind it.
  bool namespace_followup = false;
  if (options.accept_pending_ack) {
    auto followup = upload_has_namespace_content_followup(store, root_key, operation_id);
    if (!followup) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
    namespace_followup = *followup;
    if (!namespace_followup) {
      auto plan = load_upload_source_plan(store, root_key, operation_id);
      if (!plan) return std::unexpected(std::move(plan.error()));
      if (!*plan) return Facts{};
    }
  }
  if (options.accept_missing_ack) {
    auto ack_row = store.connection().query_i64(ack_row_exists_sql, {root_key.view(), operation_id.view()},
                                                sql::Caching::uncached);
    if (!ack_row) return std::unexpected(store_db_failure(StoreOperation::load, ack_row.error()));
    if (*ack_row == 0) {
      auto plan = load_upload_source_plan(store, root_key, operation_id);
      if (!plan) return std::unexpected(std::move(plan.error()));
      if (!*plan) return Facts{};
    }
  }

  auto binding = upload_mutation_binding_matches(store, root_key, operation_id, false);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return Facts{};
  return settled_facts(store, root_key, operation_id, options, *bound_version, namespace_followup);
}

}  // namespace velmora::core
