#include "store/roots/settled_successor_update.h"

#include <string_view>
#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 the superseded upload. The successor's snapshot must be of the
// file as it is now and of the same journal as the superseded entry, seen
// later; its plan must start from the superseded plan's base.
constexpr std::string_view successor_sql =
    "SELECT successor.operation_id FROM mutation_echo_expectations AS superseded "
    "JOIN local_objects AS object ON object.root_key=superseded.root_key "
    "AND object.local_object_id=superseded.local_object_id "
    "JOIN local_observation_journal AS superseded_entry ON superseded_entry.root_key=superseded.root_key "
    "AND superseded_entry.local_object_id=superseded.local_object_id "
    "AND superseded_entry.sequence=superseded.sequence "
    "JOIN operation_tasks AS superseded_plan ON superseded_plan.root_key=superseded.root_key "
    "AND superseded_plan.operation_id=superseded_entry.planned_operation_id "
    "JOIN mutation_echo_expectations AS successor ON successor.root_key=superseded.root_key "
    "AND successor.local_object_id=superseded.local_object_id "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=successor.root_key "
    "AND receipt.operation_id=successor.operation_id "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=successor.root_key "
    "AND snapshot.local_object_id=successor.local_object_id AND snapshot.sequence=successor.sequence "
    "JOIN local_observation_journal AS entry ON entry.root_key=successor.root_key "
    "AND entry.local_object_id=successor.local_object_id AND entry.sequence=successor.sequence "
    "JOIN operation_tasks AS plan ON plan.root_key=successor.root_key AND plan.operation_id=entry.planned_operation_id "
    "JOIN native_echo_acknowledgements AS ack ON ack.root_key=successor.root_key "
    "AND ack.operation_id=successor.operation_id "
    "WHERE superseded.root_key=?1 AND superseded.operation_id=?2 "
    "AND successor.expected_mutation_kind='file_update' AND successor.sequence>superseded.sequence "
    "AND successor.sequence<=superseded.sequence+16 AND successor.sequence<=object.local_change_sequence "
    "AND successor.expected_item_id IS superseded.expected_item_id "
    "AND successor.expected_parent_item_id IS superseded.expected_parent_item_id "
    "AND successor.expected_revision IS superseded.expected_revision "
    "AND successor.expected_placement IS superseded.expected_placement "
    "AND successor.response_state='responded' AND successor.echo_state='echoed' "
    "AND successor.authoritative_echo_revision>successor.expected_revision "
    "AND receipt.state='reconciled' AND receipt.content_version>0 "
    "AND receipt.authoritative_echo_revision=successor.authoritative_echo_revision "
    "AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' "
    "AND snapshot.platform_key=object.platform_key "
    "AND snapshot.platform_identity_generation=object.platform_identity_generation "
    "AND snapshot.creation_evidence=object.creation_evidence "
    "AND snapshot.journal_id=superseded_entry.observed_journal_id "
    "AND snapshot.observed_usn>superseded_entry.observed_usn AND snapshot.size=successor.expected_size "
    "AND lower(hex(snapshot.checksum))=lower(successor.expected_fingerprint) "
    "AND entry.status='settled' AND entry.source='watcher_scan' AND entry.kind='content_modified' "
    "AND entry.observed_platform_key=snapshot.platform_key "
    "AND entry.observed_generation=snapshot.platform_identity_generation "
    "AND entry.observed_creation_evidence=snapshot.creation_evidence "
    "AND entry.observed_journal_id=snapshot.journal_id AND entry.observed_usn=snapshot.observed_usn "
    "AND entry.observed_size=snapshot.size AND entry.observed_modified_100ns=snapshot.modified_100ns "
    "AND entry.after_placement=successor.expected_placement "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS dep WHERE dep.root_key=successor.root_key "
    "AND dep.operation_id=successor.operation_id)=1 "
    "AND EXISTS(SELECT 1 FROM operation_dependencies AS dep WHERE dep.root_key=successor.root_key "
    "AND dep.operation_id=successor.operation_id AND dep.depends_on_operation_id=plan.operation_id) "
    "AND plan.intent='reconcile_local_observation' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.object_kind')='file' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')="
    "superseded.expected_item_id "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base')="
    "json_extract(superseded_plan.payload,'$.payload.LocalMutationPlanV1.base') "
    "AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS listed WHERE listed.value=entry.event_id) "
    "AND EXISTS(SELECT 1 FROM operation_attempts AS latest WHERE latest.root_key=successor.root_key "
    "AND latest.operation_id=successor.operation_id AND latest.attempt_number=(SELECT MAX(attempt_number) "
    "FROM operation_attempts AS any_attempt WHERE any_attempt.root_key=successor.root_key "
    "AND any_attempt.operation_id=successor.operation_id) "
    "AND latest.state='succeeded' AND latest.failure_category IS NULL AND latest.finished_unix_ms IS NOT NULL) "
    "AND ack.ack_state='acknowledged' AND ack.ack_usn>=snapshot.observed_usn "
    "ORDER BY successor.sequence,successor.operation_id LIMIT 1";

}  // namespace

std::expected<std::optional<std::string>, StoreError> find_later_update_echo(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const OperationId& operation_id) {
  auto row = sql::optional_row(store.connection().query_single_row(
      successor_sql, {root_key.view(), operation_id.view()}, [](const sql::Row& r) { return r.text(0); },
      sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
