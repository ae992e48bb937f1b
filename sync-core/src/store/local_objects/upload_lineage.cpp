#include "store/local_objects/upload_lineage.h"

#include <cstdint>
#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "model/operation/payload_checks.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/echo/newer_save_predecessor.h"
#include "store/local_objects/handoff_source_check.h"
#include "store/reservations/upload_payload_matches.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

namespace {

constexpr sql::ConstText plan = "json_extract(source.payload,'$.payload.LocalMutationPlanV1.";

// ?1 root, ?2 object, ?3 the upload or NULL, ?4 settled sources admitted,
// ?5 an in-flight first attempt admitted. Several uploads can only qualify
// in a damaged store; the lowest id is taken so the answer is stable.
constexpr auto content_upload_sql = sql::ConstText(
    "SELECT upload.operation_id,upload.payload,source.payload FROM local_objects AS object "
    "JOIN local_observation_journal AS original ON original.root_key=?1 "
    "AND original.local_object_id=object.local_object_id "
    "JOIN operation_tasks AS source ON source.root_key=?1 AND source.operation_id=original.planned_operation_id "
    "JOIN operation_attempts AS consumed ON consumed.root_key=?1 AND consumed.operation_id=source.operation_id "
    "AND consumed.attempt_number=0 "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=?1 "
    "AND dependency.depends_on_operation_id=source.operation_id "
    "JOIN operation_tasks AS upload ON upload.root_key=?1 AND upload.operation_id=dependency.operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=?1 AND attempt.operation_id=upload.operation_id "
    "AND attempt.attempt_number=1 "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=?1 "
    "AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence=original.sequence "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=?1 AND echo.operation_id=upload.operation_id "
    "AND echo.local_object_id=object.local_object_id AND echo.sequence=original.sequence "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.kind='file' "
    "AND object.linked_item_id IS NOT NULL AND object.linked_scope_id IS NOT NULL "
    // Asked for no particular upload, only the object's current dirty change
    // on an intact base counts.
    "AND (?3 IS NOT NULL OR (object.lifecycle IN ('present','replaced') AND object.dirty_state='dirty' "
    "AND object.base_remote_revision>=0 AND object.base_content_version>0 AND object.base_content_size>=0 "
    "AND object.base_fingerprint IS NOT NULL AND original.sequence=object.local_change_sequence)) "
    "AND original.kind='content_modified' AND original.source='watcher_scan' "
    "AND (original.status='planned' OR (?4 AND original.status='settled')) "
    "AND original.suppression_key IS NULL AND original.suppression_operation_id IS NULL "
    "AND original.after_placement=echo.expected_placement "
    "AND original.observed_platform_key=object.platform_key "
    "AND original.observed_generation=object.platform_identity_generation "
    "AND original.observed_creation_evidence=object.creation_evidence AND original.observed_usn>0 "
    "AND (?3 IS NOT NULL OR (original.observed_size=object.current_size "
    "AND original.observed_modified_100ns=object.current_modified_100ns "
    "AND original.observed_journal_id=object.journal_id AND original.observed_usn=object.observed_usn "
    "AND object.observed_usn>=original.observed_usn)) "
    "AND source.intent='reconcile_local_observation' "
    "AND ") + plan + "draft_intent')='update_content' AND " + plan + "object_kind')='file' "
    "AND " + plan + "lane.kind')='linked' AND " + plan + "lane.stable_item_id')=object.linked_item_id "
    "AND " + plan + "source_authority_generation')=echo.authority_generation "
    "AND EXISTS(SELECT 1 FROM json_each(source.source_event_ids) AS listed WHERE listed.value=original.event_id) "
    "AND consumed.state='succeeded' AND consumed.lease_generation IS NULL AND consumed.checkpoint_revision=0 "
    "AND upload.intent='upload_content' AND upload.executor_family='transfer' "
    "AND upload.priority='p3_user_mutation' AND upload.source_event_ids=json_array(original.event_id) "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS d WHERE d.root_key=?1 "
    "AND d.operation_id=upload.operation_id)=1 "
    "AND (?3 IS NULL OR upload.operation_id=?3) "
    // The first attempt was leased and started and stored nothing.
    "AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL AND attempt.checkpoint_revision=0 "
    "AND (attempt.retry_count=0 OR (?5 AND attempt.retry_count=1)) "
    "AND (?4 OR NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=?1 "
    "AND later.operation_id=upload.operation_id AND later.attempt_number>1)) "
    "AND ((attempt.state='cancelled' AND attempt.failure_category='local_mutation_superseded' "
    "AND attempt.finished_unix_ms IS NOT NULL AND snapshot.snapshot_state='superseded') "
    "OR (?5 AND ((attempt.state='running' AND attempt.failure_category IS NULL AND attempt.retry_count=0 "
    "AND attempt.finished_unix_ms IS NULL AND snapshot.snapshot_state IN ('stable','superseded')) "
    "OR (attempt.state='waiting_retry' AND attempt.retry_count=1 AND attempt.failure_category IN "
    "('source_invalidated_before_storage','preparation_transport_before_storage')) "
    "OR (attempt.state='cancelled' AND attempt.failure_category='source_superseded_before_storage' "
    "AND snapshot.snapshot_state='superseded')))) "
    "AND snapshot.platform_key=original.observed_platform_key "
    "AND snapshot.platform_identity_generation=original.observed_generation "
    "AND snapshot.creation_evidence=original.observed_creation_evidence "
    "AND snapshot.size=original.observed_size AND snapshot.modified_100ns=original.observed_modified_100ns "
    "AND snapshot.journal_id IS original.observed_journal_id AND snapshot.observed_usn IS original.observed_usn "
    "AND snapshot.checksum_algorithm='md5' "
    "AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=object.linked_item_id "
    "AND echo.expected_size=snapshot.size AND lower(echo.expected_fingerprint)=lower(hex(snapshot.checksum)) "
    "AND (?3 IS NOT NULL OR (echo.expected_revision=object.base_remote_revision "
    "AND echo.expected_placement=object.current_placement)) "
    "AND (?4 OR (echo.response_state='pending' AND echo.echo_state='pending' AND echo.scan_state='pending' "
    "AND echo.authoritative_echo_revision IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS r WHERE r.root_key=?1 AND r.operation_id=upload.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS t WHERE t.root_key=?1 "
    "AND t.operation_id=upload.operation_id))) "
    // Nothing else is open on the object: no proposal, no bind under way, no
    // change the plan did not take in.
    "AND (?3 IS NOT NULL OR (NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal "
    "WHERE proposal.root_key=?1 AND proposal.local_object_id=object.local_object_id) "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=?1 "
    "AND bind.item_id=object.linked_item_id AND bind.state IN ('pending','blocked')) "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS other WHERE other.root_key=?1 "
    "AND other.local_object_id=object.local_object_id "
    "AND other.status IN ('pending','coalesced','planned','blocked') "
    "AND NOT (other.status='planned' AND other.source='watcher_scan' AND other.kind='content_modified' "
    "AND other.planned_operation_id=source.operation_id AND other.observed_platform_key=object.platform_key "
    "AND other.observed_generation=object.platform_identity_generation "
    "AND other.observed_creation_evidence=object.creation_evidence "
    "AND other.after_placement=object.current_placement AND other.observed_journal_id=object.journal_id "
    "AND other.observed_usn>0 AND other.observed_usn<=object.observed_usn)))) "
    "ORDER BY upload.operation_id LIMIT 1";

constexpr std::string_view echo_object_sql = echo_read_sql::load_echo_object_id;

constexpr std::string_view followup_payload_sql =
    "SELECT payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND intent='upload_content'"
    " AND json_type(payload,'$.payload.UploadContent.namespace_content_followup')='object'";

// The root's newest retained generation stands for the current one: the
// follow-up may be checked while the active generation is being replaced.
constexpr std::string_view newest_retained_generation =
    "(SELECT MAX(retained.authority_generation) FROM root_authority_generations retained"
    " WHERE retained.root_key=source.root_key)";

struct UploadRow {
  std::string operation_id;
  std::string upload_payload;
  std::string source_payload;
};

sql::Result<UploadRow> read_upload_row(const sql::Row& row) {
  UploadRow r;
  return sql::RowColumns(row)(r.operation_id)(r.upload_payload)(r.source_payload).finish(std::move(r));
}

std::unexpected<StoreError> unusable(std::string detail) {
  return std::unexpected(StoreError::invalid_stored_data(std::move(detail)));
}

std::unexpected<StoreError> unusable_number(std::uint64_t value) {
  return unusable("stored upload number out of range: " + std::to_string(value));
}

// Steps after the row: the stored documents must still describe the
// observation the row was found by.
std::expected<std::optional<std::string>, StoreError> confirm_upload(sql::Connection& conn, std::string_view root_key,
                                                                     const LocalObjectId& object,
                                                                     bool revision_may_differ, const UploadRow& row) {
  auto upload_document = json::read<StoredOperationPayloadEnvelope>(row.upload_payload);
  if (!upload_document) return unusable("content upload payload: " + upload_document.error().describe());
  const auto* upload = std::get_if<UploadContentPayloadV1>(&upload_document->payload);
  if (upload == nullptr || !newer_save_candidate_holds_up(*upload) ||
      upload->snapshot_provenance.local_object_id != object) {
    return std::nullopt;
  }
  if (auto unfit = first_unbindable_upload_number(*upload)) return unusable_number(*unfit);
  auto source_document = json::read<StoredOperationPayloadEnvelope>(row.source_payload);
  if (!source_document) return unusable("content upload source plan: " + source_document.error().describe());
  const auto* source = std::get_if<EncodedPayload>(&source_document->payload);
  if (source == nullptr || !validate_encoded_payload(*source) || source->local_object_id != object ||
      source->terminal_sequence != upload->snapshot_provenance.sequence ||
      source->identity_generation != upload->snapshot_provenance.platform_identity_generation || !source->base ||
      (!revision_may_differ && source->base->revision != upload->expected_revision)) {
    return std::nullopt;
  }
  auto matches = snapshot_echo_matches_upload_payload(
      conn, root_key, object, row.operation_id, static_cast<std::int64_t>(source->terminal_sequence),
      static_cast<std::int64_t>(source->identity_generation), *upload);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (!*matches) return std::nullopt;
  return row.operation_id;
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> find_content_observation_upload(
    sql::Connection& conn, std::string_view root_key, const LocalObjectId& object,
    std::optional<std::string_view> upload_operation_id, UploadLineageAdmissions admissions) {
  auto row = sql::optional_row(conn.query_single_row(
      content_upload_sql.view(),
      {root_key, object.bytes(), upload_operation_id, admissions.settled_source, admissions.first_attempt_in_flight},
      read_upload_row, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row) return std::nullopt;
  const bool revision_may_differ = upload_operation_id && admissions.first_attempt_in_flight;
  return confirm_upload(conn, root_key, object, revision_may_differ, **row);
}

std::expected<bool, StoreError> echo_object_lineage_names_upload(sql::Connection& conn, std::string_view root_key,
                                                                 std::string_view operation_id, bool by_id,
                                                                 UploadLineageAdmissions admissions) {
  auto object = sql::optional_row(conn.query_single_row(echo_object_sql, {root_key, operation_id},
                                                        [](const sql::Row& r) { return r.blob(0); },
                                                        sql::Caching::uncached));
  if (!object) return std::unexpected(store_db_failure(StoreOperation::load, object.error()));
  if (!*object) return false;
  auto id = LocalObjectId::from_bytes(**object);
  if (!id) return false;
  const std::optional<std::string_view> asked = by_id ? std::optional(operation_id) : std::nullopt;
  auto found = find_content_observation_upload(conn, root_key, *id, asked, admissions);
  if (!found) return std::unexpected(std::move(found.error()));
  return *found && **found == operation_id;
}

std::expected<bool, StoreError> check_namespace_content_followup_upload(sql::Connection& conn,
                                                                        std::string_view root_key,
                                                                        std::string_view operation_id) {
  auto payload = sql::optional_row(conn.query_single_row(followup_payload_sql, {root_key, operation_id},
                                                         [](const sql::Row& r) { return r.text(0); },
                                                         sql::Caching::uncached));
  if (!payload) return std::unexpected(store_db_failure(StoreOperation::load, payload.error()));
  if (!*payload) return false;
  auto document = json::read<StoredOperationPayloadEnvelope>(**payload);
  if (!document) return unusable("follow-up upload payload: " + document.error().describe());
  const auto* upload = std::get_if<UploadContentPayloadV1>(&document->payload);
  if (upload == nullptr || !upload->namespace_content_followup) return false;
  if (!upload_size_within_mode_limit(*upload) || upload->unlinked_file_create || upload->observed_usn.value_or(0) == 0) {
    return false;
  }

  static const std::string source_check =
      build_handoff_source_check_sql("?1", "?2", "1", newest_retained_generation);
  auto settled = conn.query_i64(source_check, {root_key, upload->namespace_content_followup->namespace_source_operation_id},
                                sql::Caching::uncached);
  if (!settled) return std::unexpected(store_db_failure(StoreOperation::load, settled.error()));
  if (*settled == 0) return false;

  if (auto unfit = first_unbindable_upload_number(*upload)) return unusable_number(*unfit);
  return namespace_followup_upload_matches(conn, root_key, operation_id, *upload);
}

}  // namespace velmora::core
