#include "store/roots/settled_update_echo_proof.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/operation_tasks/upload_checksum_rule.h"
#include "store/roots/snapshot_state_condition.h"

namespace velmora::core {

namespace {

// The acknowledgement proves the local side saw the content no earlier than
// the snapshot and no later than the object's own observation. Without one,
// the waivers may accept a missing or a still-waiting acknowledgement; then
// the journal entry must have been planned into the update plan the upload
// waits on, for exactly this echo.
constexpr sql::ConstText settled_ack =
    "(EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=echo.root_key "
    "AND ack.operation_id=echo.operation_id AND ack.ack_state='acknowledged' AND ack.attempt_count>0 "
    "AND ack.ack_usn BETWEEN snapshot.observed_usn AND object.observed_usn) "
    "OR (((?3 AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=echo.root_key "
    "AND ack.operation_id=echo.operation_id)) "
    "OR (?4 AND EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=echo.root_key "
    "AND ack.operation_id=echo.operation_id AND ack.native_effects_uncertain=0 AND ack.ack_usn IS NULL "
    "AND ((ack.ack_state='pending' AND ack.attempt_count=0) OR (ack.ack_state='blocked' AND ack.attempt_count>0))))) "
    "AND (?5 OR EXISTS(SELECT 1 FROM operation_tasks AS plan WHERE plan.root_key=echo.root_key "
    "AND plan.operation_id=entry.planned_operation_id AND plan.intent='reconcile_local_observation' "
    "AND plan.executor_family='metadata' "
    "AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS source WHERE source.value=entry.event_id) "
    "AND entry.suppression_operation_id IS NULL AND entry.after_placement=echo.expected_placement "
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
constexpr sql::ConstText settled_attempts =
    "EXISTS(SELECT 1 FROM operation_attempts AS latest WHERE latest.root_key=echo.root_key "
    "AND latest.operation_id=echo.operation_id AND latest.attempt_number=(SELECT MAX(attempt_number) "
    "FROM operation_attempts AS any_attempt WHERE any_attempt.root_key=echo.root_key "
    "AND any_attempt.operation_id=echo.operation_id) "
    "AND latest.state='succeeded' AND latest.failure_category IS NULL AND latest.finished_unix_ms IS NOT NULL "
    "AND latest.attempt_number>0 AND latest.lease_generation>0 "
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
    "AND other.checkpoint_revision=0 AND other.retry_count BETWEEN 1 AND 3 AND other.lease_generation>0 "
    "AND other.started_unix_ms IS NOT NULL AND other.finished_unix_ms IS NULL))";

// Every join is on a key, so at most one row comes back.
constexpr sql::ConstText proof_head =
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
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence AND ";

constexpr auto proof_tail =
    " AND snapshot.size=echo.expected_size "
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
    promised_upload_checksum_sql + " AND " + settled_ack + " AND " + settled_attempts;

constexpr auto settled_stable_proof = proof_head + echo_proof_sql::stable_snapshot + proof_tail;
constexpr auto settled_superseded_proof = proof_head + echo_proof_sql::stable_or_superseded_snapshot + proof_tail;

}  // namespace

namespace echo_proof_sql {
const std::string_view settled_file_update_echo = settled_stable_proof;
const std::string_view settled_file_update_echo_superseded = settled_superseded_proof;
}  // namespace echo_proof_sql

std::expected<std::optional<EchoReceiptFacts>, StoreError> find_settled_file_update_echo(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, SettledEchoWaivers waivers,
    bool superseded_snapshot_counts) {
  const std::string_view statement = superseded_snapshot_counts ? echo_proof_sql::settled_file_update_echo_superseded
                                                                : echo_proof_sql::settled_file_update_echo;
  auto row = sql::optional_row(store.connection().query_single_row(
      statement,
      {root_key.view(), operation_id.view(), waivers.missing_ack, waivers.waiting_ack, waivers.plan_proof_waived},
      &read_echo_receipt_row, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
