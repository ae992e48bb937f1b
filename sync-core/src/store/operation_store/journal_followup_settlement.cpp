#include "store/operation_store/journal_followup_settlement.h"

#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "model/digest.h"
#include "model/json/codec.h"
#include "store/operation_store/journal_error.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/operation_tasks/upload_source_plan.h"

namespace velmora::core {

namespace {

// The follow-up upload, its update echo, the content event it was made
// from, the object and snapshot of that content, and the rename or move it
// follows with its plan, hand-off, finished mutation and acknowledged
// placeholder. ?1 root, ?2 upload, ?3 event, ?4 object, ?5 sequence, ?6 item,
// ?7 size, ?8 MD5 hex, ?9 platform key, ?10 identity generation, ?11
// creation evidence, ?12 modified time, ?13 USN, ?14 1 when the event is
// expected settled, ?15 its plan, ?16 1 when the object may have been
// replaced, ?17 MD5, ?18 namespace plan, ?19 namespace mutation, ?20 echoed
// revision, ?21 base revision, ?22 base content version, ?23 base
// fingerprint.
constexpr std::string_view followup_source_proven_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=task.root_key AND echo.operation_id=task.operation_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key "
    "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "JOIN mutation_echo_expectations AS namespace_echo ON namespace_echo.root_key=task.root_key "
    "AND namespace_echo.operation_id=?18 "
    "JOIN operation_tasks AS plan ON plan.root_key=namespace_echo.root_key "
    "AND plan.operation_id=namespace_echo.operation_id "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=namespace_echo.root_key "
    "AND handoff.source_operation_id=namespace_echo.operation_id "
    "JOIN operation_tasks AS mutation ON mutation.root_key=handoff.root_key "
    "AND mutation.operation_id=handoff.mutation_operation_id "
    "JOIN operation_attempts AS mutation_attempt ON mutation_attempt.root_key=mutation.root_key "
    "AND mutation_attempt.operation_id=mutation.operation_id "
    "WHERE task.root_key=?1 AND task.operation_id=?2 AND task.intent='upload_content' "
    "AND task.executor_family='transfer' AND task.source_event_ids=json_array(?3) "
    "AND CASE WHEN json_valid(task.payload) "
    "THEN json_type(task.payload,'$.payload.UploadContent.namespace_content_followup') END IS 'object' "
    "AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file' AND echo.local_object_id=?4 "
    "AND echo.sequence=?5 AND echo.expected_item_id=?6 AND echo.expected_revision>0 AND echo.expected_size=?7 "
    "AND lower(echo.expected_fingerprint)=?8 AND echo.response_state='responded' AND echo.echo_state='echoed' "
    "AND echo.authoritative_echo_revision>echo.expected_revision "
    "AND journal.event_id=?3 AND journal.source='watcher_scan' AND journal.kind='content_modified' "
    "AND CASE WHEN ?14 THEN journal.status='settled' AND journal.planned_operation_id IS ?15 "
    "ELSE journal.status='pending' AND journal.planned_operation_id IS NULL END "
    "AND journal.suppression_operation_id IS NULL AND journal.observed_platform_key=?9 "
    "AND journal.observed_generation=?10 AND journal.observed_creation_evidence=?11 AND journal.observed_size=?7 "
    "AND journal.observed_modified_100ns=?12 AND journal.observed_usn IS ?13 "
    "AND object.kind='file' AND (object.lifecycle='present' OR (?14 AND ?16 AND object.lifecycle='replaced' "
    "AND object.dirty_state='clean' AND object.local_change_sequence=echo.sequence AND object.observed_usn IS ?13 "
    "AND object.current_modified_100ns=?12)) "
    "AND object.platform_key=?9 AND object.platform_identity_generation=?10 AND object.creation_evidence=?11 "
    "AND CASE WHEN ?14 THEN ?13>0 AND object.observed_usn>=?13 AND object.journal_id=journal.observed_journal_id "
    "ELSE object.observed_usn IS ?13 AND object.current_modified_100ns=?12 END "
    "AND object.current_size=?7 AND object.current_placement=echo.expected_placement "
    "AND object.linked_item_id=echo.expected_item_id "
    "AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' AND snapshot.checksum=?17 "
    "AND snapshot.size=?7 AND snapshot.platform_key=?9 AND snapshot.platform_identity_generation=?10 "
    "AND snapshot.creation_evidence=?11 AND snapshot.modified_100ns=?12 AND snapshot.observed_usn IS ?13 "
    "AND namespace_echo.expected_mutation_kind IN ('rename','move') "
    "AND namespace_echo.local_object_id=echo.local_object_id AND namespace_echo.expected_item_id=echo.expected_item_id "
    "AND namespace_echo.response_state='responded' AND namespace_echo.echo_state='echoed' "
    "AND namespace_echo.authoritative_echo_revision>namespace_echo.expected_revision "
    "AND namespace_echo.authoritative_echo_revision=?20 "
    "AND plan.intent='reconcile_local_observation' AND plan.executor_family='metadata' "
    "AND CASE WHEN json_valid(plan.payload) THEN "
    "json_extract(plan.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=namespace_echo.sequence "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.revision')=?21 "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.content_version')=?22 "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.fingerprint')=?23 END IS 1 "
    "AND handoff.mutation_operation_id=?19 AND handoff.authority_generation=namespace_echo.authority_generation "
    "AND mutation.expected_revision=namespace_echo.expected_revision "
    "AND CASE WHEN json_valid(mutation.payload) THEN "
    "json_extract(mutation.payload,'$.payload.MutationEchoHandoffV1.source_operation_id')=namespace_echo.operation_id "
    "END IS 1 "
    "AND mutation_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=mutation.root_key AND latest.operation_id=mutation.operation_id) "
    "AND mutation_attempt.state='succeeded' AND mutation_attempt.failure_category IS NULL "
    "AND EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=namespace_echo.root_key "
    "AND ack.operation_id=namespace_echo.operation_id AND ack.ack_state='acknowledged'))";

// ?1 root, ?2 object, ?3 sequence, ?4 event.
constexpr std::string_view plan_followup_event_sql =
    "UPDATE local_observation_journal SET status='planned' WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence=?3 AND event_id=?4 AND status='pending' AND planned_operation_id IS NULL "
    "AND suppression_operation_id IS NULL";
constexpr std::string_view settle_followup_event_sql =
    "UPDATE local_observation_journal SET status='settled' WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence=?3 AND event_id=?4 AND status='planned' AND planned_operation_id IS NULL "
    "AND suppression_operation_id IS NULL";

constexpr std::string_view older_update_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence<?3 AND expected_mutation_kind='file_update')";

// ?1 root, ?2 object, ?3 terminal sequence, ?4 terminal event, ?5 the
// superseded uploads as a JSON array. The older content events whose
// content the terminal event's stable snapshot already covers and that no
// live operation, proposal or snapshot still stands on.
constexpr std::string_view superseded_events_sql =
    "SELECT older.event_id FROM local_observation_journal AS terminal "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=terminal.root_key "
    "AND snapshot.local_object_id=terminal.local_object_id AND snapshot.sequence=terminal.sequence "
    "JOIN local_observation_journal AS older ON older.root_key=terminal.root_key "
    "AND older.local_object_id=terminal.local_object_id AND older.sequence<terminal.sequence "
    "WHERE terminal.root_key=?1 AND terminal.local_object_id=?2 AND terminal.sequence=?3 AND terminal.event_id=?4 "
    "AND terminal.status='settled' AND terminal.planned_operation_id IS NULL "
    "AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' "
    "AND terminal.observed_journal_id=snapshot.journal_id AND terminal.observed_usn=snapshot.observed_usn "
    "AND older.source IN ('watcher_scan','initial_scan') AND older.kind='content_modified' "
    "AND older.status IN ('pending','coalesced') AND older.planned_operation_id IS NULL "
    "AND older.suppression_key IS NULL AND older.suppression_operation_id IS NULL "
    "AND older.observed_platform_key=snapshot.platform_key "
    "AND older.observed_generation=snapshot.platform_identity_generation "
    "AND older.observed_creation_evidence=snapshot.creation_evidence "
    "AND older.observed_journal_id=snapshot.journal_id AND older.observed_usn>0 "
    "AND older.observed_usn<=snapshot.observed_usn AND older.after_placement=terminal.after_placement "
    "AND (older.before_placement IS NULL OR older.before_placement=terminal.after_placement) "
    "AND (EXISTS(SELECT 1 FROM mutation_echo_expectations AS own_echo WHERE own_echo.root_key=older.root_key "
    "AND own_echo.local_object_id=older.local_object_id AND own_echo.sequence=older.sequence "
    "AND own_echo.operation_id IN (SELECT value FROM json_each(?5))) "
    "OR (NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS own WHERE own.root_key=older.root_key "
    "AND own.local_object_id=older.local_object_id AND own.sequence=older.sequence) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS own_echo WHERE own_echo.root_key=older.root_key "
    "AND own_echo.local_object_id=older.local_object_id AND own_echo.sequence=older.sequence))) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=older.root_key "
    "AND proposal.event_id=older.event_id) "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS other, json_each(CASE WHEN json_valid(other.source_event_ids) "
    "THEN other.source_event_ids ELSE '[]' END) AS listed WHERE other.root_key=older.root_key "
    "AND listed.value=older.event_id AND other.operation_id NOT IN (SELECT value FROM json_each(?5))) "
    "ORDER BY older.sequence LIMIT 512";

constexpr std::string_view plan_batch_sql =
    "UPDATE local_observation_journal SET status='planned' WHERE root_key=?1 AND local_object_id=?2 "
    "AND event_id IN (SELECT value FROM json_each(?3)) AND status IN ('pending','coalesced') "
    "AND planned_operation_id IS NULL";
constexpr std::string_view settle_batch_sql =
    "UPDATE local_observation_journal SET status='settled' WHERE root_key=?1 AND local_object_id=?2 "
    "AND event_id IN (SELECT value FROM json_each(?3)) AND status='planned' AND planned_operation_id IS NULL";

std::unexpected<StoreError> out_of_range() {
  return journal_refusal(journal_invalid_operation, "upload number out of range");
}

bool followup_numbers_fit(const UploadContentPayloadV1& d, const NamespaceContentFollowupV1& f) {
  const auto& p = d.snapshot_provenance;
  return sql::fits_integer(p.sequence) && sql::fits_integer(d.snapshot_size) &&
         sql::fits_integer(p.platform_identity_generation) && sql::fits_integer(d.creation_evidence) &&
         (!d.observed_usn || sql::fits_integer(*d.observed_usn)) && sql::fits_integer(d.modified_100ns) &&
         sql::fits_integer(f.base_revision) && sql::fits_integer(f.echoed_revision) &&
         sql::fits_integer(f.base_content_version);
}

std::expected<std::int64_t, StoreError> followup_write(StateStore& store, std::string_view statement, sql::Params params) {
  auto changed = store.connection().execute(statement, params);
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  return *changed;
}

// The uploads whose echoes at older sequences were superseded before they
// reached storage, as the JSON array the batch selection takes.
std::expected<std::string, StoreError> superseded_uploads(StateStore& store, const RootKey& root_key,
                                                          const UploadSnapshotProvenance& p) {
  auto older = store.connection().query_i64(older_update_echo_sql,
                                            {root_key.view(), sql::blob(p.local_object_id.view()), p.sequence});
  if (!older) return journal_failure(stage_read, older.error());
  std::vector<std::string> uploads;
  if (*older != 0) {
    auto listed = list_superseded_upload_operations(store, root_key, p.local_object_id, true);
    if (!listed) return journal_refusal(journal_invalid_stored_data, listed.error().describe());
    uploads = std::move(*listed);
  }
  return json::write(uploads);
}

}  // namespace

std::expected<bool, StoreError> namespace_followup_upload_source_proven(StateStore& store, const RootKey& root_key,
                                                                         const OperationId& upload_operation_id,
                                                                         const std::string& event_id,
                                                                         const UploadContentPayloadV1& upload,
                                                                         const FollowupJournalExpectation& expected) {
  if (!upload.namespace_content_followup) return false;
  const auto& f = *upload.namespace_content_followup;
  if (!followup_numbers_fit(upload, f)) return out_of_range();
  const auto& p = upload.snapshot_provenance;
  auto found = store.connection().query_i64(
      followup_source_proven_sql,
      {root_key.view(), upload_operation_id.view(), event_id, sql::blob(p.local_object_id.view()), p.sequence,
       upload.expected_item_id, upload.snapshot_size, hex_lower(upload.snapshot_md5), sql::blob(p.platform_key.view()),
       p.platform_identity_generation, upload.creation_evidence, upload.modified_100ns, upload.observed_usn,
       expected.settled, expected.plan_operation_id, expected.object_replaced, upload.snapshot_md5,
       f.namespace_source_operation_id, f.namespace_target_operation_id, f.echoed_revision, f.base_revision,
       f.base_content_version, f.base_fingerprint});
  if (!found) return journal_failure(stage_read, found.error());
  return *found != 0;
}

std::expected<bool, StoreError> settle_namespace_followup_event(StateStore& store, const RootKey& root_key,
                                                                const OperationId& upload_operation_id,
                                                                const std::string& event_id,
                                                                const UploadContentPayloadV1& upload) {
  auto proven = namespace_followup_upload_source_proven(store, root_key, upload_operation_id, event_id, upload,
                                                        FollowupJournalExpectation{});
  if (!proven || !*proven) return proven;
  const auto& p = upload.snapshot_provenance;
  if (!sql::fits_integer(p.sequence)) return out_of_range();
  // Kept in an array: a braced parameter list lives only for one call.
  const std::array<sql::Param, 4> event{sql::Param(root_key.view()), sql::blob(p.local_object_id.view()),
                                        sql::Param(p.sequence), sql::Param(event_id)};
  // Through "planned" on the way, as every settled event goes, but without a
  // plan operation: the upload itself answered the event.
  for (std::string_view step : {plan_followup_event_sql, settle_followup_event_sql}) {
    auto changed = followup_write(store, step, std::span<const sql::Param>(event));
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed != 1) return false;
  }
  if (auto r = settle_superseded_content_events(store, root_key, upload, event_id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return true;
}

std::expected<void, StoreError> settle_superseded_content_events(StateStore& store, const RootKey& root_key,
                                                                 const UploadContentPayloadV1& upload,
                                                                 const std::string& terminal_event_id) {
  const auto& p = upload.snapshot_provenance;
  if (!sql::fits_integer(p.sequence)) return out_of_range();
  auto superseded = superseded_uploads(store, root_key, p);
  if (!superseded) return std::unexpected(std::move(superseded.error()));
  for (;;) {
    auto batch = store.connection().query_rows(
        superseded_events_sql,
        {root_key.view(), sql::blob(p.local_object_id.view()), p.sequence, terminal_event_id, *superseded},
        [](const sql::Row& row) { return row.text(0); });
    if (!batch) return journal_failure(stage_read, batch.error());
    if (batch->empty()) return {};
    const std::string ids = json::write(*batch);
    for (std::string_view step : {plan_batch_sql, settle_batch_sql}) {
      auto changed = followup_write(store, step, {root_key.view(), sql::blob(p.local_object_id.view()), ids});
      if (!changed) return std::unexpected(std::move(changed.error()));
      if (*changed != static_cast<std::int64_t>(batch->size())) {
        return journal_refusal(journal_invalid_transition, "superseded events moved");
      }
    }
  }
}

}  // namespace velmora::core
