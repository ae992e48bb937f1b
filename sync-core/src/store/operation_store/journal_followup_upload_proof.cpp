#include "store/operation_store/journal_followup_upload_proof.h"

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/operation/upload_segments.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_followup_settlement.h"
#include "store/operation_store/journal_task.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/operation_store/latest_checkpoint_revision.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/operation_tasks/replacement_bind_checks.h"

namespace velmora::core {

namespace {

using Proof = std::optional<NamespaceFollowupUploadProof>;

constexpr std::string_view settled_event_sql =
    "SELECT planned_operation_id FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence=?3 AND event_id=?4 AND status='settled' LIMIT 1";

constexpr std::string_view leased_success_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=?1 AND attempt.operation_id=?2 "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "AND attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.attempt_number>0 "
    "AND attempt.lease_generation>0)";

// ?1 root, ?2 object, ?3 item, ?4 the upload.
constexpr std::string_view older_echoes_sql =
    "SELECT older.operation_id FROM mutation_echo_expectations AS older WHERE older.root_key=?1 "
    "AND older.local_object_id=?2 AND older.expected_item_id=?3 AND older.expected_mutation_kind='file_update' "
    "AND older.echo_state='echoed' AND EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind "
    "WHERE bind.root_key=older.root_key AND bind.file_update_operation_id=older.operation_id "
    "AND bind.state='completed') "
    "AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=older.root_key "
    "AND ack.operation_id=older.operation_id) "
    "AND older.authoritative_echo_revision<(SELECT own.authoritative_echo_revision FROM mutation_echo_expectations "
    "AS own WHERE own.root_key=?1 AND own.operation_id=?4) ORDER BY older.operation_id";

constexpr std::string_view has_followup_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND CASE WHEN "
    "json_valid(payload) THEN json_type(payload,'$.payload.UploadContent.namespace_content_followup') END "
    "IS 'object')";

// ?1 root, ?2 object, ?3 the rename or move plan the follow-up rides on.
constexpr std::string_view origin_completed_sql =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal "
    "JOIN local_observation_journal AS journal ON journal.root_key=proposal.root_key "
    "AND journal.event_id=proposal.event_id AND journal.local_object_id=proposal.local_object_id "
    "AND journal.sequence=proposal.sequence "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=proposal.root_key "
    "AND echo.operation_id=proposal.operation_id "
    "WHERE proposal.root_key=?1 AND proposal.local_object_id=?2 AND proposal.operation_id=?3 "
    "AND proposal.proposal_kind=echo.expected_mutation_kind AND proposal.decision_state='accepted' "
    "AND proposal.completion_state='completed' AND proposal.sequence=echo.sequence "
    "AND proposal.source_placement=journal.before_placement AND proposal.destination_placement=journal.after_placement "
    "AND proposal.destination_placement=echo.expected_placement AND proposal.sealed_upload_operation_id IS NULL "
    "AND proposal.sealed_upload_attempt_number IS NULL AND journal.status='settled' "
    "AND journal.planned_operation_id=proposal.operation_id AND journal.suppression_operation_id IS NULL "
    "AND journal.suppression_key IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS other WHERE other.root_key=proposal.root_key "
    "AND other.local_object_id=proposal.local_object_id AND other.proposal_id<>proposal.proposal_id "
    "AND other.decision_state IN ('pending','accepted') AND other.completion_state='pending'))";

std::expected<bool, StoreError> exists(StateStore& store, std::string_view statement, sql::Params params) {
  auto found = store.connection().query_i64(statement, params);
  if (!found) return journal_failure(stage_read, found.error());
  return *found != 0;
}

// The upload a namespace follow-up is made as, or none.
const UploadContentPayloadV1* followup_upload(const StoredOperationTask& task) {
  const auto* u = std::get_if<UploadContentPayloadV1>(&task.payload);
  if (task.intent != OperationIntent::upload_content || task.executor_family != "transfer" ||
      task.source_event_ids.size() != 1 || u == nullptr || !u->namespace_content_followup ||
      u->unlinked_file_create || u->snapshot_size > upload_single_request_limit(*u)) {
    return nullptr;
  }
  return u;
}

// The bind check fails in its own kinds; the proof keeps the store's words.
std::unexpected<StoreError> bind_failure(const StoreError& e) {
  if (e.is_database() && e.database.kind == StoreErrorKind::missing_root) {
    return journal_refusal(journal_missing_root, e.describe());
  }
  if ((e.is_database() && e.database.kind == StoreErrorKind::invalid_stored_data) ||
      e.category == StoreErrorCategory::invalid_stored_data) {
    return journal_refusal(journal_invalid_stored_data, e.describe());
  }
  return journal_refusal(journal_store, e.describe());
}

// Every older update echo of the object and item must be bound to its
// replacement; none otherwise.
std::expected<bool, StoreError> digest_older_echoes(StateStore& store, const RootKey& root_key,
                                                    const OperationId& upload_operation_id,
                                                    NamespaceFollowupUploadProof& proof) {
  const auto& p = proof.upload.snapshot_provenance;
  auto older = store.connection().query_rows(
      older_echoes_sql,
      {root_key.view(), sql::blob(p.local_object_id.view()), proof.upload.expected_item_id,
       upload_operation_id.view()},
      [](const sql::Row& row) { return row.text(0); });
  if (!older) return journal_failure(stage_read, older.error());
  Sha256Writer digest;
  for (const std::string& text : *older) {
    auto id = OperationId::from(text);
    if (!id) return journal_refusal(journal_invalid_stored_data, "unbounded older echo");
    auto bound = check_upload_replacement_bind(store, root_key, *id, false, false);
    if (!bound) return bind_failure(bound.error());
    if (!*bound) return false;
    digest.framed_le(std::string_view(text));
    ++proof.older_echo_count;
  }
  proof.older_echo_digest = digest.finish();
  return true;
}

}  // namespace

std::expected<std::optional<NamespaceFollowupUploadProof>, StoreError> build_namespace_followup_upload_proof(
    StateStore& store, const RootKey& root_key, const OperationId& upload_operation_id, bool object_replaced) {
  auto task = load_operation_task(store, root_key, upload_operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  const UploadContentPayloadV1* u = *task ? followup_upload(**task) : nullptr;
  if (u == nullptr) return Proof();
  const auto& p = u->snapshot_provenance;
  if (!sql::fits_integer(p.sequence)) return journal_refusal(journal_invalid_operation, "sequence out of range");
  NamespaceFollowupUploadProof proof{*u, (*task)->source_event_ids.front(), std::nullopt, {}, 0};
  auto event = sql::optional_row(store.connection().query_single_row(
      settled_event_sql,
      {root_key.view(), sql::blob(p.local_object_id.view()), p.sequence, proof.source_event_id},
      [](const sql::Row& row) { return row.opt_text(0); }));
  if (!event) return journal_failure(stage_read, event.error());
  if (!*event) return Proof();
  proof.plan_operation_id = std::move(**event);
  if (proof.plan_operation_id) {
    auto plan = OperationId::from(*proof.plan_operation_id);
    if (!plan) return Proof();
    auto listed = list_uploads_for_journal_event(store, root_key, *plan);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!*listed) return Proof();
  }
  auto succeeded = exists(store, leased_success_sql, {root_key.view(), upload_operation_id.view()});
  if (!succeeded) return std::unexpected(std::move(succeeded.error()));
  if (auto r = check_latest_checkpoint_revision(store, root_key, upload_operation_id, *u); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (!*succeeded) return Proof();
  const FollowupJournalExpectation settled{true, proof.plan_operation_id, object_replaced};
  auto proven = namespace_followup_upload_source_proven(store, root_key, upload_operation_id, proof.source_event_id,
                                                        *u, settled);
  if (!proven) return std::unexpected(std::move(proven.error()));
  if (!*proven) return Proof();
  auto bound = digest_older_echoes(store, root_key, upload_operation_id, proof);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (!*bound) return Proof();
  return Proof(std::move(proof));
}

std::expected<bool, StoreError> namespace_followup_origin_proven(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& upload_operation_id) {
  auto followup = exists(store, has_followup_sql, {root_key.view(), upload_operation_id.view()});
  if (!followup || !*followup) return followup;
  auto proof = build_namespace_followup_upload_proof(store, root_key, upload_operation_id, true);
  if (!proof) return std::unexpected(std::move(proof.error()));
  if (!*proof) return false;
  const auto& u = (*proof)->upload;
  return exists(store, origin_completed_sql,
                {root_key.view(), sql::blob(u.snapshot_provenance.local_object_id.view()),
                 u.namespace_content_followup->namespace_source_operation_id});
}

}  // namespace velmora::core
