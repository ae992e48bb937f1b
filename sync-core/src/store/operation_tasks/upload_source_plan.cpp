#include "store/operation_tasks/upload_source_plan.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/operation_store/latest_checkpoint_revision.h"
#include "store/operation_store/upload_binding_base_check.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/attempts/lineage_rows.h"
#include "store/echo/newer_save_predecessor.h"
#include "store/echo/upload_pre_storage_retries.h"
#include "store/operation_tasks/upload_supersession.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

namespace {

// ?1 root key, ?2 upload, ?3 plan task, ?4 number of source events, ?5 the
// plan's object, ?6 its first sequence, ?7 whether the base may differ from
// the echo. The plan's events must be exactly the settled content edits of
// the object's one identity and placement that it planned, ending at the
// echo's sequence.
constexpr std::string_view source_membership_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN local_observation_journal AS terminal ON terminal.root_key=echo.root_key "
    "AND terminal.local_object_id=echo.local_object_id AND terminal.sequence=echo.sequence "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN operation_tasks AS source ON source.root_key=echo.root_key "
    "AND source.operation_id=terminal.planned_operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.local_object_id=?5 AND source.operation_id=?3 "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.object_kind')='file' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=echo.expected_item_id "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.identity_generation')"
    "=object.platform_identity_generation "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')"
    "=echo.authority_generation "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=echo.sequence "
    "AND (json_extract(source.payload,'$.payload.LocalMutationPlanV1.base.revision')=echo.expected_revision OR ?7) "
    "AND (json_extract(source.payload,'$.payload.LocalMutationPlanV1.base.content_version')"
    "=echo.request_content_version OR ?7) "
    "AND echo.request_content_version>0 "
    "AND length(json_extract(source.payload,'$.payload.LocalMutationPlanV1.base.fingerprint'))=32 "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.base.fingerprint') NOT GLOB '*[^0-9a-fA-F]*' "
    "AND EXISTS(SELECT 1 FROM json_each(source.source_event_ids) AS listed WHERE listed.value=terminal.event_id) "
    "AND (SELECT COUNT(*) FROM local_observation_journal AS planned WHERE planned.root_key=echo.root_key "
    "AND planned.planned_operation_id=?3)=?4 "
    "AND (SELECT MIN(planned.sequence) FROM local_observation_journal AS planned "
    "WHERE planned.root_key=echo.root_key AND planned.planned_operation_id=?3)=?6 "
    "AND (SELECT MAX(planned.sequence) FROM local_observation_journal AS planned "
    "WHERE planned.root_key=echo.root_key AND planned.planned_operation_id=?3)=echo.sequence "
    "AND (SELECT COUNT(*) FROM json_each(source.source_event_ids) AS listed "
    "JOIN local_observation_journal AS entry ON entry.root_key=echo.root_key AND entry.event_id=listed.value "
    "WHERE entry.planned_operation_id=?3 AND entry.local_object_id=echo.local_object_id "
    "AND entry.sequence BETWEEN ?6 AND echo.sequence AND entry.status='settled' "
    "AND entry.kind IN ('content_modified','metadata_modified') AND entry.suppression_operation_id IS NULL "
    "AND entry.observed_platform_key=terminal.observed_platform_key "
    "AND entry.observed_generation=terminal.observed_generation "
    "AND entry.observed_creation_evidence=terminal.observed_creation_evidence "
    "AND entry.observed_journal_id=terminal.observed_journal_id "
    "AND entry.observed_usn>0 AND entry.observed_usn<=terminal.observed_usn "
    "AND entry.after_placement=echo.expected_placement "
    "AND (entry.before_placement IS NULL OR entry.before_placement=echo.expected_placement))=?4)";

constexpr std::string_view superseded_uploads_sql =
    "SELECT e.operation_id FROM mutation_echo_expectations e JOIN operation_attempts a USING(root_key,operation_id) "
    "JOIN local_objects o ON o.root_key=e.root_key AND o.local_object_id=e.local_object_id "
    "WHERE e.root_key=?1 AND e.local_object_id=?2 AND e.sequence<o.local_change_sequence "
    "AND e.sequence>=o.local_change_sequence-16 "
    "AND ((a.state='cancelled' AND a.failure_category='source_superseded_before_storage') "
    "OR (a.state='waiting_retry' AND a.failure_category IN "
    "('source_invalidated_before_storage','preparation_transport_before_storage'))) "
    "AND a.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts latest "
    "WHERE latest.root_key=a.root_key AND latest.operation_id=a.operation_id) LIMIT 17";

constexpr sql::ConstText fresh_upload = "json_extract(fresh.upload_payload,'$.payload.UploadContent.";
constexpr sql::ConstText fresh_plan = "json_extract(fresh.plan_payload,'$.payload.LocalMutationPlanV1.";
constexpr sql::ConstText candidate_plan = "json_extract(candidate_plan.payload,'$.payload.LocalMutationPlanV1.";
constexpr sql::ConstText candidate_upload = "json_extract(candidate_upload.payload,'$.payload.UploadContent.";

// ?1 root key, ?2 the current object, ?3 the new upload, ?4 its terminal
// sequence.
constexpr auto predecessor_sql = newer_save_lineage_cte + ", "
    // The new upload, its plan and the anchor its newer save names.
    "fresh AS (SELECT upload.payload AS upload_payload,plan.payload AS plan_payload,"
    "entry.after_placement AS placement,anchor.sequence AS anchor_sequence,"
    "anchor.expected_revision AS anchor_revision,anchor.operation_id AS anchor_operation,"
    "anchor.authority_generation AS generation FROM operation_tasks AS upload "
    "JOIN local_objects AS object ON object.root_key=upload.root_key AND object.local_object_id=?2 "
    "JOIN local_observation_journal AS entry ON entry.root_key=upload.root_key AND entry.local_object_id=?2 "
    "AND entry.sequence=?4 "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=upload.root_key "
    "AND dependency.operation_id=upload.operation_id AND dependency.depends_on_operation_id=entry.planned_operation_id "
    "JOIN operation_tasks AS plan ON plan.root_key=upload.root_key AND plan.operation_id=entry.planned_operation_id "
    "JOIN mutation_echo_expectations AS anchor ON anchor.root_key=upload.root_key "
    "AND anchor.operation_id=json_extract(upload.payload,'$.payload.UploadContent.newer_save_predecessor') "
    "WHERE upload.root_key=?1 AND upload.operation_id=?3 AND upload.intent='upload_content' "
    "AND object.kind='file' AND object.lifecycle IN ('present','replaced') "
    "AND plan.intent='reconcile_local_observation' AND plan.executor_family='metadata' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.object_kind')='file' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=?4 "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.lane.kind')='linked' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=object.linked_item_id "
    "AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS listed WHERE listed.value=entry.event_id) "
    "AND anchor.expected_item_id=json_extract(upload.payload,'$.payload.UploadContent.expected_item_id') "
    "AND anchor.expected_parent_item_id=json_extract(upload.payload,'$.payload.UploadContent.expected_parent_item_id') "
    "AND anchor.expected_placement=entry.after_placement "
    "AND anchor.authority_generation="
    "json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation') "
    "AND (anchor.sequence<?4 OR (anchor.sequence=?4 "
    "AND anchor.expected_revision<json_extract(upload.payload,'$.payload.UploadContent.expected_revision')))) "
    "SELECT candidate.operation_id,candidate_upload.payload FROM fresh "
    "JOIN mutation_echo_expectations AS candidate ON candidate.root_key=?1 "
    "AND candidate.local_object_id IN (SELECT local_object_id FROM lineage) "
    "JOIN operation_tasks AS candidate_upload ON candidate_upload.root_key=?1 "
    "AND candidate_upload.operation_id=candidate.operation_id "
    "JOIN local_observation_journal AS candidate_entry ON candidate_entry.root_key=?1 "
    "AND candidate_entry.local_object_id=candidate.local_object_id AND candidate_entry.sequence=candidate.sequence "
    "JOIN operation_tasks AS candidate_plan ON candidate_plan.root_key=?1 "
    "AND candidate_plan.operation_id=candidate_entry.planned_operation_id "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=?1 "
    "AND snapshot.local_object_id=candidate.local_object_id AND snapshot.sequence=candidate.sequence "
    "JOIN operation_attempts AS latest ON latest.root_key=?1 AND latest.operation_id=candidate.operation_id "
    "AND latest.attempt_number=(SELECT MAX(newest.attempt_number) FROM operation_attempts AS newest "
    "WHERE newest.root_key=?1 AND newest.operation_id=candidate.operation_id) "
    "WHERE (candidate.sequence,candidate.expected_revision,candidate.operation_id)"
    "<=(fresh.anchor_sequence,fresh.anchor_revision,fresh.anchor_operation) "
    "AND candidate.operation_id<>?3 AND candidate.expected_mutation_kind='file_update' "
    "AND candidate.expected_item_id=" + fresh_upload + "expected_item_id') "
    "AND candidate.expected_parent_item_id=" + fresh_upload + "expected_parent_item_id') "
    "AND candidate.expected_placement=fresh.placement AND candidate.authority_generation=fresh.generation "
    "AND (candidate.sequence<?4 OR (candidate.sequence=?4 AND candidate.expected_revision<" + fresh_upload +
    "expected_revision') AND json_type(candidate_upload.payload,'$.payload.UploadContent.newer_save_predecessor')"
    "='text')) "
    "AND candidate.expected_revision BETWEEN " + fresh_plan + "base.revision') AND " + fresh_upload +
    "expected_revision') "
    "AND candidate_plan.intent='reconcile_local_observation' AND candidate_plan.executor_family='metadata' "
    "AND " + candidate_plan + "draft_intent')='update_content' AND " + candidate_plan + "object_kind')='file' "
    "AND " + candidate_plan + "lane.stable_item_id')=candidate.expected_item_id "
    "AND " + candidate_plan + "terminal_sequence')=candidate.sequence "
    "AND " + candidate_plan + "identity_generation')=candidate_entry.observed_generation "
    "AND " + candidate_plan + "source_authority_generation')=candidate.authority_generation "
    "AND " + candidate_plan + "base.revision')=" + fresh_plan + "base.revision') "
    "AND " + candidate_plan + "base.content_version')=" + fresh_plan + "base.content_version') "
    "AND " + candidate_plan + "base.fingerprint')=" + fresh_plan + "base.fingerprint') "
    "AND EXISTS(SELECT 1 FROM json_each(candidate_plan.source_event_ids) AS listed "
    "WHERE listed.value=candidate_entry.event_id) "
    "AND candidate_upload.executor_family='transfer' AND candidate_upload.priority='p3_user_mutation' "
    "AND COALESCE(" + candidate_upload + "unlinked_file_create'),0)=0 "
    "AND json_type(candidate_upload.payload,'$.payload.UploadContent.namespace_content_followup') IS NULL "
    "AND CASE WHEN " + candidate_upload + "upload_mode_policy')='above_500_mib' THEN " + candidate_upload +
    "snapshot_size')<=524288000 ELSE " + candidate_upload + "snapshot_size')<33554432 END "
    "AND latest.attempt_number>0 AND latest.lease_generation IS NOT NULL AND latest.started_unix_ms IS NOT NULL "
    "AND snapshot.snapshot_state='stable' AND snapshot.platform_key=candidate_entry.observed_platform_key "
    "AND snapshot.platform_identity_generation=candidate_entry.observed_generation "
    "AND snapshot.creation_evidence=candidate_entry.observed_creation_evidence "
    "AND snapshot.journal_id IS candidate_entry.observed_journal_id "
    "AND snapshot.observed_usn IS candidate_entry.observed_usn AND snapshot.size=candidate_entry.observed_size "
    "AND snapshot.size=candidate.expected_size AND lower(hex(snapshot.checksum))=candidate.expected_fingerprint "
    "AND candidate_entry.kind='content_modified' AND candidate_entry.source='watcher_scan' "
    "AND candidate_entry.suppression_key IS NULL AND candidate_entry.suppression_operation_id IS NULL "
    "ORDER BY candidate.sequence,candidate.expected_revision,candidate.operation_id";

struct PredecessorCandidate {
  std::string operation_id;
  std::string payload;
};

sql::Result<PredecessorCandidate> read_predecessor_candidate(const sql::Row& row) {
  PredecessorCandidate c;
  return sql::RowColumns(row)(c.operation_id)(c.payload).finish(std::move(c));
}

sql::Result<std::string> read_text_column(const sql::Row& row) { return row.text(0); }

// 1 to 512 ids, each 1 to 1024 bytes, none twice.
bool event_ids_usable(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > max_plan_source_events) return false;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (id.empty() || id.size() > max_identifier_bytes) return false;
    if (!seen.insert(id).second) return false;
  }
  return true;
}

// The plan the task's stored payload holds, when the envelope reads, carries
// no guards and is durable. Every writer emits the execution binding, so a
// present "durable" binding is what a genuine plan task looks like.
std::optional<EncodedPayload> durable_plan(std::string_view payload) {
  auto envelope = json::read<SourceEnvelope>(payload);
  if (!envelope) return std::nullopt;
  if (!envelope->guards.empty() || envelope->execution_binding != OperationDurability::durable) return std::nullopt;
  auto* plan = std::get_if<EncodedPayload>(&envelope->payload);
  if (plan == nullptr) return std::nullopt;
  return std::move(*plan);
}

}  // namespace

std::expected<bool, StoreError> load_upload_source_plan(StateStore& store, const RootKey& root_key,
                                                        const OperationId& upload_operation_id) {
  auto& conn = store.connection();
  // The plan task the upload's echo leads to through its terminal journal
  // entry, provided the upload depends on it alone, names that entry as its
  // only source and the plan's first attempt succeeded cleanly.
  auto source = read_upload_source_plan_row(conn, root_key, upload_operation_id.view(),
                                            static_cast<std::int64_t>(max_upload_source_plan_payload_bytes),
                                            static_cast<std::int64_t>(max_upload_source_event_ids_bytes));
  if (!source) {
    if (source.error().is_no_rows()) return false;
    return std::unexpected(store_db_failure(StoreOperation::migration, source.error()));
  }

  auto event_ids = json::read<std::vector<std::string>>(source->source_event_ids);
  if (!event_ids || !event_ids_usable(*event_ids)) return false;
  const auto plan = durable_plan(source->source_payload);
  if (!plan) return false;
  if (local_mutation_plan_sources_digest(*event_ids, plan->source_authority_generation) != plan->source_facts_digest) {
    return false;
  }

  auto dependencies = list_operation_dependencies(conn, root_key, source->source_operation_id,
                                                  static_cast<std::int64_t>(max_plan_dependencies + 1));
  if (!dependencies) return std::unexpected(store_db_failure(StoreOperation::migration, dependencies.error()));
  if (dependencies->size() > max_plan_dependencies) return false;
  if (local_mutation_plan_idempotency_key(root_key.view(), *plan, *event_ids, *dependencies) !=
      source->source_operation_id) {
    return false;
  }
  if (local_mutation_plan_dependencies_digest(*dependencies) != plan->dependency_digest) return false;

  auto relaxed = upload_binding_relaxes_base_check(store, root_key, upload_operation_id, source->source_operation_id);
  if (!relaxed) return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema));

  // A first sequence beyond the integers SQLite keeps matches no entry.
  std::optional<std::int64_t> first_sequence;
  if (sql::fits_integer(plan->first_sequence)) first_sequence = static_cast<std::int64_t>(plan->first_sequence);
  auto member = conn.query_i64(source_membership_sql,
                               {root_key.view(), upload_operation_id.view(), source->source_operation_id,
                                static_cast<std::int64_t>(event_ids->size()), plan->local_object_id.bytes(),
                                first_sequence, *relaxed},
                               sql::Caching::uncached);
  if (!member) return std::unexpected(store_db_failure(StoreOperation::migration, member.error()));
  return *member != 0;
}

std::expected<std::vector<std::string>, StoreError> list_superseded_upload_operations(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, bool relaxed_link) {
  auto& conn = store.connection();
  auto candidates = conn.query_rows(superseded_uploads_sql, {root_key.view(), local_object_id.bytes()},
                                    read_text_column, sql::Caching::uncached);
  if (!candidates) return std::unexpected(store_db_failure(StoreOperation::load, candidates.error()));
  std::vector<std::string> kept;
  if (candidates->size() > max_superseded_uploads) return kept;
  for (const std::string& id : *candidates) {
    auto superseded = classify_upload_pre_storage_retries(conn, root_key.view(), id, PreStorageTail::superseded);
    if (!superseded) return std::unexpected(std::move(superseded.error()));
    if (!*superseded) {
      auto waiting = classify_upload_pre_storage_retries(conn, root_key.view(), id, PreStorageTail::waiting_retry);
      if (!waiting) return std::unexpected(std::move(waiting.error()));
      if (!*waiting) continue;
    }
    auto operation_id = OperationId::from(id);
    if (!operation_id) return std::unexpected(StoreError::invalid_stored_data("superseded upload id"));
    auto matches = upload_echo_matches_link(store, root_key, *operation_id, relaxed_link);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (*matches) kept.push_back(id);
  }
  return kept;
}

std::expected<std::vector<NewerSaveCandidate>, StoreError> list_newer_save_lineage(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const OperationId& upload_operation_id, std::int64_t terminal_sequence) {
  auto rows = store.connection().query_rows(
      predecessor_sql.view(),
      {root_key.view(), local_object_id.bytes(), upload_operation_id.view(), terminal_sequence},
      read_predecessor_candidate, sql::Caching::uncached);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  const auto invalid_payload = [](std::string detail) {
    auto e = StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data);
    e.detail = std::move(detail);
    return std::unexpected(std::move(e));
  };
  std::vector<NewerSaveCandidate> lineage;
  for (const PredecessorCandidate& candidate : *rows) {
    auto envelope = json::read<StoredOperationPayloadEnvelope>(candidate.payload);
    if (!envelope) return invalid_payload("newer-save candidate payload: " + envelope.error().describe());
    const auto* upload = std::get_if<UploadContentPayloadV1>(&envelope->payload);
    if (upload == nullptr || !newer_save_candidate_holds_up(*upload)) return invalid_payload("newer-save candidate");
    auto id = OperationId::from(candidate.operation_id);
    if (!id) return invalid_payload("newer-save candidate id");
    if (auto checked = check_latest_checkpoint_revision(store, root_key, *id, *upload); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    lineage.push_back(NewerSaveCandidate{std::move(*id), *upload});
  }
  return lineage;
}

std::expected<std::optional<std::string>, StoreError> find_newer_save_predecessor_upload(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const OperationId& upload_operation_id, std::int64_t terminal_sequence) {
  auto lineage = list_newer_save_lineage(store, root_key, local_object_id, upload_operation_id, terminal_sequence);
  if (!lineage) return std::unexpected(std::move(lineage.error()));
  if (lineage->empty()) return std::nullopt;
  return std::string(lineage->back().operation_id.view());
}

}  // namespace velmora::core
