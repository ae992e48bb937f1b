#include "store/echo/newer_save_predecessor.h"

#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "store/operation_store/latest_checkpoint_revision.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/operation_tasks/dispatch_lookups.h"

namespace velmora::core {

namespace {

constexpr sql::ConstText plan_field = "json_extract(plan.payload,'$.payload.LocalMutationPlanV1.";
constexpr sql::ConstText upload_field = "json_extract(upload.payload,'$.payload.UploadContent.";

// ?1 root key, ?2 the current object, ?3 the current sequence. Every
// eligible earlier upload of the lineage, oldest save first.
constexpr auto eligible_sql = newer_save_lineage_cte +
    " SELECT echo.operation_id,plan.operation_id,upload.payload FROM lineage "
    "JOIN local_objects AS subject ON subject.root_key=?1 AND subject.local_object_id=?2 "
    "JOIN local_objects AS older ON older.root_key=?1 AND older.local_object_id=lineage.local_object_id "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=?1 AND echo.local_object_id=older.local_object_id "
    "JOIN operation_tasks AS upload ON upload.root_key=?1 AND upload.operation_id=echo.operation_id "
    "JOIN operation_attempts AS latest ON latest.root_key=?1 AND latest.operation_id=echo.operation_id "
    "AND latest.attempt_number=(SELECT MAX(newest.attempt_number) FROM operation_attempts AS newest "
    "WHERE newest.root_key=?1 AND newest.operation_id=echo.operation_id) "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=?1 "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "JOIN local_observation_journal AS entry ON entry.root_key=?1 AND entry.local_object_id=echo.local_object_id "
    "AND entry.sequence=echo.sequence "
    "JOIN operation_tasks AS plan ON plan.root_key=?1 AND plan.operation_id=entry.planned_operation_id "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=?1 "
    "AND dependency.operation_id=upload.operation_id AND dependency.depends_on_operation_id=plan.operation_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=?1 AND tree.item_id=echo.expected_item_id "
    "JOIN sync_scopes AS scope ON scope.root_key=?1 AND scope.scope_id=tree.scope_id "
    "JOIN item_runtime_states AS runtime ON runtime.root_key=?1 AND runtime.item_id=tree.item_id "
    // The current object still carries the whole base the newer save edits.
    "WHERE subject.kind='file' AND subject.lifecycle IN ('present','replaced') "
    "AND subject.base_remote_revision>=0 AND subject.base_content_version>0 AND subject.base_content_size>=0 "
    "AND subject.base_fingerprint IS NOT NULL "
    "AND older.linked_item_id=subject.linked_item_id AND older.linked_scope_id=subject.linked_scope_id "
    "AND older.current_placement=subject.current_placement "
    // The earlier save's echo waits for its response on the same item and place.
    "AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file' "
    "AND echo.expected_item_id=subject.linked_item_id AND echo.expected_placement=subject.current_placement "
    "AND echo.authority_generation=(SELECT active_authority_generation FROM root_authority_state "
    "WHERE root_key=?1) "
    "AND echo.response_state='pending' AND echo.scan_state='pending' "
    "AND echo.expected_revision BETWEEN subject.base_remote_revision AND tree.revision "
    "AND (echo.sequence<?3 OR (echo.sequence=?3 AND echo.expected_revision<tree.revision "
    "AND json_type(upload.payload,'$.payload.UploadContent.newer_save_predecessor')='text')) "
    "AND upload.intent='upload_content' AND upload.executor_family='transfer' "
    "AND upload.priority='p3_user_mutation' "
    "AND COALESCE(" + upload_field + "unlinked_file_create'),0)=0 "
    "AND json_type(upload.payload,'$.payload.UploadContent.namespace_content_followup') IS NULL "
    "AND CASE WHEN " + upload_field + "upload_mode_policy')='above_500_mib' THEN snapshot.size<=524288000 "
    "ELSE snapshot.size<33554432 END "
    // Leased and started once, and now parked: never a running upload.
    "AND latest.attempt_number>0 AND latest.lease_generation>0 AND latest.started_unix_ms IS NOT NULL "
    "AND ((latest.state='blocked' AND latest.failure_category='reconcile_mutation') "
    "OR (latest.state='waiting_retry' AND latest.failure_category IN ('retryable','offline'))) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS sibling JOIN operation_attempts AS running "
    "ON running.root_key=sibling.root_key AND running.operation_id=sibling.operation_id "
    "WHERE sibling.root_key=?1 AND sibling.expected_item_id=echo.expected_item_id AND sibling.sequence<?3 "
    "AND running.state='running') "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=?1 "
    "AND receipt.operation_id=echo.operation_id) "
    // The stable copy is the one the journal entry observed and the echo expects.
    "AND snapshot.snapshot_state='stable' AND snapshot.platform_key=entry.observed_platform_key "
    "AND snapshot.platform_identity_generation=entry.observed_generation "
    "AND snapshot.creation_evidence=entry.observed_creation_evidence "
    "AND snapshot.journal_id IS entry.observed_journal_id AND snapshot.observed_usn IS entry.observed_usn "
    "AND snapshot.size=echo.expected_size AND lower(hex(snapshot.checksum))=echo.expected_fingerprint "
    "AND entry.status='planned' AND entry.kind='content_modified' AND entry.source='watcher_scan' "
    "AND entry.suppression_key IS NULL AND entry.suppression_operation_id IS NULL "
    // The plan that produced it edits the current object's base.
    "AND plan.intent='reconcile_local_observation' AND plan.executor_family='metadata' "
    "AND " + plan_field + "draft_intent')='update_content' AND " + plan_field + "object_kind')='file' "
    "AND " + plan_field + "lane.stable_item_id')=echo.expected_item_id "
    "AND " + plan_field + "terminal_sequence')=echo.sequence "
    "AND " + plan_field + "identity_generation')=snapshot.platform_identity_generation "
    "AND " + plan_field + "source_authority_generation')=echo.authority_generation "
    "AND " + plan_field + "base.revision')=subject.base_remote_revision "
    "AND " + plan_field + "base.content_version')=subject.base_content_version "
    "AND " + plan_field + "base.fingerprint')=subject.base_fingerprint "
    "AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS listed WHERE listed.value=entry.event_id) "
    // The remote file is live and settled here.
    "AND tree.kind='file' AND tree.tombstone=0 AND tree.parent_item_id IS echo.expected_parent_item_id "
    "AND scope.role IN ('owner','collaborator') AND runtime.applied_revision=tree.revision "
    "AND runtime.pending_remote_action='none' AND runtime.conflict_state='none' "
    "AND runtime.remote_lifecycle='active' "
    // Either nothing moved the remote file off the base yet, or only an echo
    // of an upload on that same base did.
    "AND ((tree.revision=subject.base_remote_revision AND tree.size IS subject.base_content_size "
    "AND tree.content_hash IS subject.base_fingerprint AND echo.echo_state='pending') "
    "OR EXISTS(SELECT 1 FROM mutation_echo_expectations AS landed WHERE landed.root_key=?1 "
    "AND landed.expected_item_id=echo.expected_item_id "
    "AND landed.expected_parent_item_id IS echo.expected_parent_item_id "
    "AND landed.expected_placement=echo.expected_placement "
    "AND landed.authority_generation=echo.authority_generation AND landed.expected_mutation_kind='file_update' "
    "AND landed.echo_state='echoed' AND landed.authoritative_echo_revision=tree.revision "
    "AND landed.expected_revision=subject.base_remote_revision AND subject.base_remote_revision<tree.revision "
    "AND landed.expected_size IS tree.size AND lower(landed.expected_fingerprint)=lower(tree.content_hash))) "
    "ORDER BY echo.sequence,echo.expected_revision,echo.operation_id";

// ?1 root key, ?2 the earlier upload, ?3 the caller's sequence, ?4 the
// expected revision of the upload being inserted.
constexpr std::string_view stale_against_revision_sql =
    "SELECT sequence=?3 AND expected_revision<?4 FROM mutation_echo_expectations "
    "WHERE root_key=?1 AND operation_id=?2";

struct EligibleRow {
  std::string operation_id;
  std::string source_plan_id;
  std::string payload;
};

sql::Result<EligibleRow> read_eligible_row(const sql::Row& row) {
  EligibleRow r;
  return sql::RowColumns(row)(r.operation_id)(r.source_plan_id)(r.payload).finish(std::move(r));
}

LocalPlanningFailure read_failure(const sql::DatabaseError& e) {
  return LocalPlanningFailure{LocalPlanningFailureKind::store, e.sqlite_code(), StorePhase::inside_transaction, {}};
}

// Whether the earlier upload is a stale save of the caller's sequence: one
// expecting a revision below the remote item's, or below the revision of the
// upload being inserted when one is given.
std::expected<bool, LocalPlanningFailure> stale_same_sequence(StateStore& store, const RootKey& root_key,
                                                              const OperationId& earlier, std::int64_t sequence,
                                                              std::optional<std::int64_t> expected_revision) {
  if (!expected_revision) {
    auto stale = echo_sequence_matches_before_tree_revision(store, root_key, earlier.view(), sequence);
    if (!stale) {
      return std::unexpected(LocalPlanningFailure{LocalPlanningFailureKind::store, stale.error().database.sqlite_code,
                                                  StorePhase::inside_transaction, {}});
    }
    return *stale;
  }
  auto stale = store.connection().query_i64(stale_against_revision_sql,
                                            {root_key.view(), earlier.view(), sequence, *expected_revision},
                                            sql::Caching::uncached);
  if (!stale) return std::unexpected(read_failure(stale.error()));
  return *stale != 0;
}

// Walks the lineage and keeps the last eligible row; each row's payload and
// checkpoint must hold up, and its flag statement is ORed into the answer.
std::expected<NewerSavePredecessor, LocalPlanningFailure> find(StateStore& store, const RootKey& root_key,
                                                               const LocalObjectId& local_object_id,
                                                               std::int64_t sequence,
                                                               std::optional<std::int64_t> expected_revision) {
  if (sequence < 0) return std::unexpected(planning_failure(LocalPlanningFailureKind::invalid_input));
  auto& conn = store.connection();
  auto rows = conn.query_rows(eligible_sql.view(), {root_key.view(), local_object_id.bytes(), sequence},
                              read_eligible_row, sql::Caching::uncached);
  if (!rows) return std::unexpected(read_failure(rows.error()));
  NewerSavePredecessor answer;
  for (const EligibleRow& row : *rows) {
    auto envelope = json::read<StoredOperationPayloadEnvelope>(row.payload);
    if (!envelope) return std::unexpected(planning_failure(LocalPlanningFailureKind::invalid_input));
    const auto* upload = std::get_if<UploadContentPayloadV1>(&envelope->payload);
    if (upload == nullptr || !newer_save_candidate_holds_up(*upload)) {
      return std::unexpected(planning_failure(LocalPlanningFailureKind::invalid_input));
    }
    auto id = OperationId::from(row.operation_id);
    if (!id) return std::unexpected(planning_failure(LocalPlanningFailureKind::invalid_input));
    if (auto checked = check_latest_checkpoint_revision(store, root_key, *id, *upload); !checked) {
      return std::unexpected(LocalPlanningFailure{LocalPlanningFailureKind::operation_store, std::nullopt,
                                                  std::nullopt, checked.error().journal_category});
    }
    auto stale = stale_same_sequence(store, root_key, *id, sequence, expected_revision);
    if (!stale) return std::unexpected(stale.error());
    answer.same_sequence = answer.same_sequence || *stale;
    answer.operation_id = row.operation_id;
  }
  return answer;
}

}  // namespace

bool upload_size_within_mode_limit(const UploadContentPayloadV1& upload) noexcept {
  const std::uint64_t limit = upload.upload_mode_policy == UploadModePolicy::above_500_mib ? 524288000 : 33554431;
  return upload.snapshot_size <= limit;
}

bool newer_save_candidate_holds_up(const UploadContentPayloadV1& upload) noexcept {
  return !upload.unlinked_file_create && !upload.namespace_content_followup && upload_size_within_mode_limit(upload);
}

std::expected<NewerSavePredecessor, LocalPlanningFailure> find_newer_save_predecessor(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, std::int64_t sequence) {
  return find(store, root_key, local_object_id, sequence, std::nullopt);
}

std::expected<NewerSavePredecessor, LocalPlanningFailure> find_newer_save_predecessor_before_revision(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, std::int64_t sequence,
    std::int64_t expected_revision) {
  return find(store, root_key, local_object_id, sequence, expected_revision);
}

}  // namespace velmora::core
