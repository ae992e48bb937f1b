#include "operation_store/journal_upload_source.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "local_conflict_store/open_conflict_lineage.h"
#include "operation/upload_digests.h"
#include "operation_store/journal_error.h"
#include "store/db/sql_text.h"

namespace velmora::core {
namespace {

// Parameters shared by the three statements: ?1 root, ?2 upload, ?3 object,
// ?4 sequence, ?5 platform key, ?6 identity generation, ?7 size, ?8
// modified time, ?9 creation evidence, ?10 USN, ?11 expected item, ?12
// expected parent, ?13 expected revision, ?14 client mutation id, ?15 the
// upload checksum text.

// The linked item is still the one the upload expects, live, at the
// expected revision, in a scope the user may write.
constexpr sql::ConstText linked_item_condition =
    " AND EXISTS(SELECT 1 FROM sync_tree_items AS item JOIN item_runtime_states AS state "
    "ON state.root_key=item.root_key AND state.item_id=item.item_id "
    "JOIN sync_scopes AS scope ON scope.root_key=item.root_key AND scope.scope_id=state.scope_id "
    "WHERE item.root_key=?1 AND item.item_id=?11 AND item.parent_item_id=?12 AND item.revision=?13 "
    "AND item.tombstone=0 AND state.applied_revision=?13 AND state.scope_id=object.linked_scope_id "
    "AND scope.role IN ('owner','collaborator'))";

// The upload's own file-update echo expectation, untouched.
constexpr sql::ConstText update_echo_condition =
    " AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.client_mutation_id=?14 AND echo.local_object_id=?3 AND echo.sequence=?4 "
    "AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=?11 "
    "AND echo.expected_parent_item_id=?12 AND echo.expected_revision=?13 AND lower(echo.expected_fingerprint)=?15 "
    "AND echo.expected_size=?7 AND echo.expected_placement=object.current_placement "
    "AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND echo.authoritative_echo_revision IS NULL)";

// The snapshot at the sequence, in the state ?16 allows.
constexpr sql::ConstText snapshot_condition =
    " AND EXISTS(SELECT 1 FROM stable_content_snapshots AS snap WHERE snap.root_key=?1 AND snap.local_object_id=?3 "
    "AND snap.sequence=?4 AND (snap.snapshot_state='stable' OR (?16 AND snap.snapshot_state='superseded')) "
    "AND snap.checksum_algorithm='md5' AND snap.checksum=?17 AND snap.size=?7 "
    "AND snap.platform_key=object.platform_key AND snap.platform_identity_generation=object.platform_identity_generation "
    "AND snap.creation_evidence=?9 AND snap.modified_100ns=?8 AND snap.journal_id IS object.journal_id "
    "AND snap.observed_usn IS ?10)";

// The object as the upload saw it, still dirty at the sequence.
constexpr sql::ConstText linked_object_head =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object WHERE object.root_key=?1 AND object.local_object_id=?3 "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.local_change_sequence=?4 "
    "AND object.linked_item_id=?11 AND object.platform_key=?5 AND object.platform_identity_generation=?6 "
    "AND object.current_size=?7 AND object.current_modified_100ns=?8 AND object.creation_evidence=?9 "
    "AND object.observed_usn IS ?10";

// The journal entry at the sequence carries the object's identity and USN.
constexpr sql::ConstText entry_identity =
    " AND EXISTS(SELECT 1 FROM local_observation_journal AS entry WHERE entry.root_key=?1 "
    "AND entry.local_object_id=?3 AND entry.sequence=?4 AND entry.observed_platform_key=object.platform_key "
    "AND entry.observed_generation=object.platform_identity_generation "
    "AND entry.observed_creation_evidence=object.creation_evidence AND entry.observed_usn IS object.observed_usn";

// Planned by the upload, or by its one untouched update plan under the
// active authority that plans exactly this one upload.
constexpr sql::ConstText update_entry_planner =
    " AND (entry.planned_operation_id=?2 OR EXISTS(SELECT 1 FROM operation_dependencies AS dependency "
    "JOIN operation_tasks AS plan ON plan.root_key=dependency.root_key "
    "AND plan.operation_id=dependency.depends_on_operation_id "
    "JOIN operation_attempts AS marker ON marker.root_key=plan.root_key AND marker.operation_id=plan.operation_id "
    "AND marker.attempt_number=0 "
    "WHERE dependency.root_key=?1 AND dependency.operation_id=?2 AND plan.operation_id=entry.planned_operation_id "
    "AND plan.intent='reconcile_local_observation' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.object_kind')='file' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')="
    "(SELECT active_authority_generation FROM root_authority_state WHERE root_key=?1) "
    "AND marker.state='succeeded' AND marker.lease_generation IS NULL AND marker.started_unix_ms IS NULL "
    "AND marker.finished_unix_ms=0 AND marker.retry_count=0 AND marker.checkpoint_revision=0 "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS dependent JOIN operation_tasks AS upload "
    "ON upload.root_key=dependent.root_key AND upload.operation_id=dependent.operation_id "
    "WHERE dependent.root_key=?1 AND dependent.depends_on_operation_id=plan.operation_id "
    "AND upload.intent='upload_content' AND upload.executor_family='transfer' "
    "AND upload.priority='p3_user_mutation')=1)))";

constexpr auto file_update_text =
    linked_object_head + entry_identity + update_entry_planner + snapshot_condition + linked_item_condition +
    update_echo_condition + sql::ConstText(")");
constexpr std::string_view file_update_sql = file_update_text;

// ?18 the follow-up's source operation, ?19 its target, ?20 the echoed
// revision, ?21..?24 the base facts the object must still carry.
constexpr sql::ConstText followup_tail =
    " AND object.base_remote_revision=?21 AND object.base_content_version=?22 AND object.base_fingerprint=?23 "
    "AND object.base_content_size=?24"
    " AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS source WHERE source.root_key=?1 "
    "AND source.operation_id=?18 AND source.expected_mutation_kind IN ('rename','move') "
    "AND source.echo_state='echoed' AND source.authoritative_echo_revision=?20 "
    "AND EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff WHERE handoff.root_key=?1 "
    "AND handoff.source_operation_id=?18 AND handoff.mutation_operation_id=?19) "
    "AND (SELECT attempt.state FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=?19 ORDER BY attempt.attempt_number DESC LIMIT 1)='succeeded' "
    "AND EXISTS(SELECT 1 FROM local_observation_journal AS later WHERE later.root_key=?1 "
    "AND later.local_object_id=?3 AND later.sequence=?4 AND ((later.planned_operation_id=?18 "
    "AND later.status='settled') OR later.sequence>source.sequence)))";

constexpr auto followup_text = linked_object_head + entry_identity + sql::ConstText(")") + snapshot_condition +
                               linked_item_condition + update_echo_condition + followup_tail + sql::ConstText(")");
constexpr std::string_view followup_sql = followup_text;

// The new file is unlinked; every journal entry after the sequence up to the
// object's current one (at most 256) is a pending metadata-only watcher
// observation of the object exactly as it is now.
constexpr std::string_view new_file_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object WHERE object.root_key=?1 AND object.local_object_id=?3 "
    "AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='dirty' "
    "AND object.linked_item_id IS NULL AND object.linked_scope_id IS NULL "
    "AND object.local_change_sequence BETWEEN ?4 AND ?4 + 256 "
    "AND (object.local_change_sequence=?4 OR (SELECT COUNT(*) FROM local_observation_journal AS later "
    "WHERE later.root_key=?1 AND later.local_object_id=?3 AND later.sequence>?4 "
    "AND later.sequence<=object.local_change_sequence AND later.source IN ('watcher_scan','initial_scan') "
    "AND later.kind='metadata_modified' AND later.status='pending' AND later.planned_operation_id IS NULL "
    "AND later.suppression_operation_id IS NULL AND later.suppression_key IS NULL AND later.before_placement IS NULL "
    "AND later.observed_platform_key=object.platform_key "
    "AND later.observed_generation=object.platform_identity_generation "
    "AND later.observed_creation_evidence=object.creation_evidence AND later.observed_size=object.current_size "
    "AND later.observed_modified_100ns=object.current_modified_100ns "
    "AND later.observed_journal_id IS object.journal_id AND later.observed_usn IS object.observed_usn "
    "AND later.after_placement IS object.current_placement)=object.local_change_sequence-?4) "
    "AND EXISTS(SELECT 1 FROM local_observation_journal AS entry WHERE entry.root_key=?1 AND entry.local_object_id=?3 "
    "AND entry.sequence=?4 AND entry.status='planned' AND entry.planned_operation_id=?2 "
    "AND entry.event_id IN (SELECT value FROM operation_tasks AS task, json_each(task.source_event_ids) "
    "WHERE task.root_key=?1 AND task.operation_id=?2) "
    "AND entry.observed_platform_key=object.platform_key AND entry.observed_generation=object.platform_identity_generation "
    "AND entry.observed_creation_evidence=object.creation_evidence AND entry.observed_journal_id IS object.journal_id "
    "AND entry.observed_usn IS object.observed_usn AND entry.after_placement IS object.current_placement "
    "AND entry.observed_size=?7 AND entry.observed_modified_100ns=?8) "
    "AND EXISTS(SELECT 1 FROM stable_content_snapshots AS snap WHERE snap.root_key=?1 AND snap.local_object_id=?3 "
    "AND snap.sequence=?4 AND snap.snapshot_state='stable' AND snap.checksum_algorithm='md5' AND snap.checksum=?17 "
    "AND snap.size=?7 AND snap.platform_key=object.platform_key "
    "AND snap.platform_identity_generation=object.platform_identity_generation "
    "AND snap.creation_evidence=object.creation_evidence AND snap.modified_100ns=object.current_modified_100ns "
    "AND snap.journal_id IS object.journal_id AND snap.observed_usn IS object.observed_usn) "
    "AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND echo.expected_mutation_kind='file_create' AND echo.expected_item_kind='file' "
    "AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL AND echo.expected_parent_item_id=?12 "
    "AND echo.expected_size=object.current_size AND echo.expected_placement=object.current_placement "
    "AND echo.authority_generation=(SELECT active_authority_generation FROM root_authority_state WHERE root_key=?1) "
    "AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND lower(echo.expected_fingerprint)=?15) "
    "AND EXISTS(SELECT 1 FROM operation_tasks AS task WHERE task.root_key=?1 AND task.operation_id=?2 "
    "AND task.intent='upload_content' AND task.executor_family='transfer' "
    "AND json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create')=1))";

// The text an upload's echo expectation must carry: the snapshot MD5 without
// a checksum contract, the storage checksum with one; none when a contract
// comes without its storage checksum.
std::optional<std::string> expected_checksum_text(const UploadContentPayloadV1& u) {
  if (!u.checksum_contract) return hex_lower(u.snapshot_md5);
  return u.storage_checksum;
}

bool numbers_fit(const UploadContentPayloadV1& u) {
  const auto& p = u.snapshot_provenance;
  bool fit = sql::fits_integer(p.sequence) && sql::fits_integer(p.platform_identity_generation) &&
             sql::fits_integer(u.snapshot_size) && sql::fits_integer(u.modified_100ns) &&
             sql::fits_integer(u.creation_evidence) && sql::fits_integer(u.expected_revision) &&
             (!u.observed_usn || sql::fits_integer(*u.observed_usn));
  if (const auto& f = u.namespace_content_followup) {
    fit = fit && sql::fits_integer(f->echoed_revision) && sql::fits_integer(f->base_revision) &&
          sql::fits_integer(f->base_content_version) && sql::fits_integer(f->base_size);
  }
  return fit;
}

}  // namespace

std::expected<bool, StoreError> upload_source_still_current(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id,
                                                            const UploadContentPayloadV1& u) {
  const auto& p = u.snapshot_provenance;
  auto conflicted = lineage_has_open_local_conflict(store, root_key.view(), p.local_object_id.view());
  if (!conflicted) return journal_refusal(journal_sqlite, "read: " + conflicted.error().describe());
  if (*conflicted) return false;
  if (!numbers_fit(u)) return journal_refusal(journal_invalid_operation, "upload number out of range");

  const auto checksum = expected_checksum_text(u);
  if (!checksum) return false;
  const std::string_view statement = u.namespace_content_followup ? followup_sql
                                     : u.unlinked_file_create     ? new_file_sql
                                                                  : file_update_sql;
  if (!u.namespace_content_followup && !u.unlinked_file_create && u.newer_save_predecessor) {
    // Stand-in: the newest upload this one supersedes in the object's
    // lineage cannot be looked up yet, so a newer save is not proven current.
    return false;
  }
  // Stand-in: whether this is the current upload of the object's dirty
  // change cannot be asked yet, so a superseded snapshot never counts.
  constexpr bool current_upload_of_dirty_change = false;
  std::vector<sql::Param> params = {root_key.view(), operation_id.view(), sql::blob(p.local_object_id.view()),
                                    p.sequence, sql::blob(p.platform_key.view()), p.platform_identity_generation,
                                    u.snapshot_size, u.modified_100ns, u.creation_evidence, u.observed_usn,
                                    u.expected_item_id, u.expected_parent_item_id, u.expected_revision,
                                    u.client_mutation_id, *checksum, current_upload_of_dirty_change, u.snapshot_md5};
  if (const auto& f = u.namespace_content_followup) {
    params.insert(params.end(), {f->namespace_source_operation_id, f->namespace_target_operation_id,
                                 f->echoed_revision, f->base_revision, f->base_content_version, f->base_fingerprint,
                                 f->base_size});
  }
  auto found = store.connection().query_i64(statement, params);
  if (!found) return journal_failure(stage_read, found.error());
  return *found != 0;
}

}  // namespace velmora::core
