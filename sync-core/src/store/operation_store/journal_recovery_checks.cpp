#include "store/operation_store/journal_recovery_checks.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/operation/namespace_restoration_digests.h"
#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_restoration_planning.h"
#include "store/operation_store/journal_task.h"
#include "store/operation_store/journal_upload_resume.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view task_ids_sql =
    "SELECT operation_id FROM operation_tasks WHERE root_key=?1 ORDER BY operation_id";

// ?1 root, ?2 object, ?3 sequence, ?4 platform key, ?5 identity generation,
// ?6 size, ?7 MD5, ?8 creation evidence, ?9 modified time, ?10 USN,
// ?11 operation, ?12 the checksum text the echo was written with.
constexpr std::string_view snapshot_provenance_sql =
    "SELECT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot "
    "JOIN local_observation_journal AS journal ON journal.root_key=snapshot.root_key "
    "AND journal.local_object_id=snapshot.local_object_id AND journal.sequence=snapshot.sequence "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=snapshot.root_key "
    "AND echo.local_object_id=snapshot.local_object_id AND echo.sequence=snapshot.sequence "
    "WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 AND snapshot.sequence=?3 "
    "AND snapshot.platform_key=?4 AND snapshot.platform_identity_generation=?5 AND snapshot.size=?6 "
    "AND snapshot.checksum_algorithm='md5' AND snapshot.checksum=?7 AND snapshot.creation_evidence=?8 "
    "AND snapshot.modified_100ns=?9 AND snapshot.observed_usn IS ?10 "
    "AND snapshot.journal_id IS journal.observed_journal_id "
    "AND echo.operation_id=?11 AND lower(echo.expected_fingerprint)=?12)";

// ?1 root, ?2 the held-back mutation, ?3 the restoration's single source
// event, ?4 object, ?5 sequence, ?6 item, ?7 authority generation, ?8 1 for
// a restore of a deleted item. The source plan, its echo and its journal
// entry keep these columns for good, so they still prove the hand-off after
// the restoration has run.
constexpr std::string_view restoration_source_sql =
    "SELECT handoff.source_operation_id FROM mutation_echo_handoffs AS handoff "
    "JOIN operation_tasks AS source ON source.root_key=handoff.root_key "
    "AND source.operation_id=handoff.source_operation_id "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=handoff.root_key "
    "AND echo.operation_id=handoff.source_operation_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key "
    "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
    "AND journal.planned_operation_id=handoff.source_operation_id "
    "WHERE handoff.root_key=?1 AND handoff.mutation_operation_id=?2 "
    "AND source.intent='reconcile_local_observation' AND source.executor_family='metadata' "
    "AND CASE WHEN json_valid(source.payload) THEN json_type(source.payload,'$.payload.LocalMutationPlanV1') END "
    "IS 'object' AND CASE WHEN json_valid(source.source_event_ids) THEN json_array_length(source.source_event_ids)=1 "
    "AND json_extract(source.source_event_ids,'$[0]')=?3 END IS 1 "
    "AND echo.local_object_id=?4 AND echo.sequence=?5 AND echo.expected_item_id=?6 "
    "AND echo.authority_generation=?7 "
    "AND CASE WHEN ?8 THEN echo.expected_mutation_kind='delete' AND journal.kind='deleted' "
    "ELSE (echo.expected_mutation_kind='rename' AND journal.kind='renamed') "
    "OR (echo.expected_mutation_kind='move' AND journal.kind='moved') END "
    "LIMIT 1";

// ?1 root, ?2 one upload or NULL for all. The updated row `a` is the
// latest attempt of an upload whose pending update echo (`old`) a later,
// reconciled upload of the same object and item (`later`) has overtaken,
// while the object, its runtime state and the tree item all stand at the
// later upload's content.
constexpr std::string_view retire_superseded_uploads_sql =
    "UPDATE operation_attempts AS a SET "
    "state=CASE WHEN EXISTS(SELECT 1 FROM transfer_checkpoints AS progress WHERE progress.root_key=a.root_key "
    "AND progress.operation_id=a.operation_id) THEN 'blocked' ELSE 'cancelled' END, "
    "failure_category=CASE WHEN EXISTS(SELECT 1 FROM transfer_checkpoints AS progress "
    "WHERE progress.root_key=a.root_key AND progress.operation_id=a.operation_id) "
    "THEN 'reconcile_mutation' ELSE 'local_mutation_superseded' END, "
    "not_before_unix_ms=NULL "
    "WHERE a.root_key=?1 AND (?2 IS NULL OR a.operation_id=?2) "
    "AND a.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=a.root_key AND latest.operation_id=a.operation_id) "
    // The old attempt: untouched, waiting after a retryable failure, or parked
    // after its first run without any transfer progress.
    "AND ((a.state IN ('pending','runnable') AND a.checkpoint_revision=0 AND a.failure_category IS NULL "
    "AND a.lease_generation IS NULL AND a.started_unix_ms IS NULL AND a.finished_unix_ms IS NULL "
    "AND a.retry_count=0 AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS progress "
    "WHERE progress.root_key=a.root_key AND progress.operation_id=a.operation_id)) "
    "OR (a.state='waiting_retry' AND a.failure_category IN ('interrupted','offline','retryable')) "
    "OR (a.state='blocked' AND a.failure_category='reconcile_mutation' AND a.attempt_number=1 "
    "AND a.lease_generation>0 AND a.started_unix_ms IS NOT NULL AND a.checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=a.root_key "
    "AND other.operation_id=a.operation_id AND other.checkpoint_revision<>0) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS progress WHERE progress.root_key=a.root_key "
    "AND progress.operation_id=a.operation_id))) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=a.root_key "
    "AND receipt.operation_id=a.operation_id) "
    "AND EXISTS(SELECT 1 FROM operation_tasks AS task "
    "JOIN mutation_echo_expectations AS old ON old.root_key=task.root_key AND old.operation_id=task.operation_id "
    "JOIN mutation_echo_expectations AS later ON later.root_key=old.root_key "
    "AND later.local_object_id=old.local_object_id "
    "JOIN operation_tasks AS later_task ON later_task.root_key=later.root_key "
    "AND later_task.operation_id=later.operation_id "
    "JOIN operation_attempts AS later_attempt ON later_attempt.root_key=later.root_key "
    "AND later_attempt.operation_id=later.operation_id "
    "JOIN mutation_receipts AS later_receipt ON later_receipt.root_key=later.root_key "
    "AND later_receipt.operation_id=later.operation_id "
    "JOIN local_objects AS object ON object.root_key=old.root_key AND object.local_object_id=old.local_object_id "
    "JOIN item_runtime_states AS runtime ON runtime.root_key=later.root_key "
    "AND runtime.item_id=later.expected_item_id "
    "JOIN sync_tree_items AS item ON item.root_key=later.root_key AND item.item_id=later.expected_item_id "
    "WHERE task.root_key=a.root_key AND task.operation_id=a.operation_id "
    "AND task.intent='upload_content' AND task.executor_family='transfer' "
    "AND old.expected_mutation_kind='file_update' AND old.response_state='pending' AND old.echo_state='pending' "
    "AND old.expected_item_id IS NOT NULL AND old.expected_revision IS NOT NULL "
    "AND later.expected_mutation_kind='file_update' AND later.expected_item_kind='file' "
    "AND later.sequence>old.sequence AND later.expected_item_id=old.expected_item_id "
    "AND later.expected_parent_item_id IS old.expected_parent_item_id "
    "AND later.expected_placement IS old.expected_placement AND later.authority_generation=old.authority_generation "
    "AND later.response_state='responded' AND later.scan_state='pending' AND later.echo_state='echoed' "
    "AND later.authoritative_echo_revision>old.expected_revision "
    "AND later.authoritative_echo_revision=runtime.applied_revision "
    "AND later_task.intent='upload_content' AND later_task.executor_family='transfer' "
    "AND later_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=later.root_key AND latest.operation_id=later.operation_id) "
    "AND later_attempt.state='succeeded' AND later_attempt.failure_category IS NULL "
    "AND later_attempt.finished_unix_ms IS NOT NULL "
    "AND later_receipt.state='reconciled' AND later_receipt.client_mutation_id=lower(hex(later.client_mutation_id)) "
    "AND later_receipt.semantic_result IS NULL AND later_receipt.remote_item_id IS NULL "
    "AND later_receipt.remote_revision IS NULL "
    "AND later_receipt.authoritative_echo_revision=later.authoritative_echo_revision "
    "AND later_receipt.content_version>0 AND later_receipt.content_version=object.base_content_version "
    "AND object.lifecycle='present' AND object.dirty_state='clean' AND object.linked_item_id=later.expected_item_id "
    "AND object.linked_scope_id=runtime.scope_id "
    "AND object.base_remote_revision=later.authoritative_echo_revision "
    "AND object.base_content_size=later.expected_size "
    "AND lower(object.base_fingerprint)=lower(later.expected_fingerprint) "
    "AND runtime.base_revision=object.base_remote_revision "
    "AND runtime.base_content_version=object.base_content_version "
    "AND lower(runtime.base_content_fingerprint)=lower(object.base_fingerprint) "
    "AND item.scope_id=runtime.scope_id AND item.parent_item_id IS later.expected_parent_item_id "
    "AND item.revision=later.authoritative_echo_revision AND item.size=later.expected_size "
    "AND lower(item.content_hash)=lower(later.expected_fingerprint) AND item.tombstone=0 "
    // Not held back as the predecessor a newer save builds on.
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS holder "
    "JOIN mutation_echo_expectations AS held ON held.root_key=holder.root_key "
    "AND held.operation_id=holder.operation_id "
    "JOIN mutation_echo_expectations AS anchor ON anchor.root_key=holder.root_key "
    "AND anchor.operation_id=CASE WHEN json_valid(holder.payload) "
    "THEN json_extract(holder.payload,'$.payload.UploadContent.newer_save_predecessor') END "
    "WHERE holder.root_key=task.root_key AND held.expected_item_id IS old.expected_item_id "
    "AND held.expected_placement IS old.expected_placement AND held.authority_generation=old.authority_generation "
    "AND (old.sequence<anchor.sequence OR (old.sequence=anchor.sequence "
    "AND old.expected_revision<=anchor.expected_revision))))";

std::expected<bool, StoreError> exists(sql::Connection& conn, std::string_view statement, sql::Params params) {
  auto found = conn.query_i64(statement, params);
  if (!found) return journal_failure(stage_recovery, found.error());
  return *found != 0;
}

std::expected<std::vector<std::string>, StoreError> task_ids(StateStore& store, const RootKey& root_key) {
  auto ids = store.connection().query_rows(task_ids_sql, {root_key.view()},
                                           [](const sql::Row& row) { return row.text(0); });
  if (!ids) return journal_failure(stage_recovery, ids.error());
  return std::move(*ids);
}

std::expected<StoredOperationTask, StoreError> load_task(StateStore& store, const RootKey& root_key,
                                                         const std::string& text) {
  auto id = OperationId::from(text);
  if (!id) return journal_broken("unbounded operation id");
  auto task = load_operation_task(store, root_key, *id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return journal_broken("task vanished during recovery");
  return std::move(**task);
}

// The task on its own: rebuilds with its dependencies under its intent's
// family, and an upload still matches the source it was written from.
std::expected<void, StoreError> validate_task(StateStore& store, const RootKey& root_key,
                                              const StoredOperationTask& task) {
  const OperationId id = OperationId::from(task.operation_id).value();
  if (const auto* upload = std::get_if<UploadContentPayloadV1>(&task.payload)) {
    if (auto r = check_upload_snapshot_provenance(store, root_key, id, *upload); !r) return r;
    if (auto r = check_upload_source_prefix(store, root_key, id, *upload); !r) return r;
  }
  auto dependencies = load_operation_dependencies(store, root_key, id);
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  return check_stored_operation_task(task, *dependencies);
}

// The restoration's own fields agree with its task, its facts digest and
// its operation id, and it undoes a hand-off of a local plan for the same
// object, sequence, item and kind of change.
std::expected<void, StoreError> validate_restoration(StateStore& store, const RootKey& root_key,
                                                     const StoredOperationTask& task,
                                                     const NamespaceRestorationV1& p) {
  if (task.source_event_ids.size() != 1 || !is_bounded_identifier(task.source_event_ids.front())) {
    return journal_broken("restoration without its one source event");
  }
  if (task.expected_revision != p.expected_revision || task.generation != p.root_authority_generation) {
    return journal_broken("restoration task and payload disagree");
  }
  if (!sql::fits_integer(p.last_validated_usn)) {
    return journal_refusal(journal_invalid_operation, "restoration USN out of range");
  }
  if (!sql::fits_integer(p.local_sequence) || !sql::fits_integer(p.root_authority_generation) ||
      p.canonical_facts_digest != namespace_restoration_facts_digest(p)) {
    return journal_broken("restoration facts digest does not hold");
  }
  const bool restore = p.restoration_kind == NamespaceRestorationKind::restore_existing_exact_link;
  auto source = sql::optional_row(store.connection().query_single_row(
      restoration_source_sql,
      {root_key.view(), p.source_namespace_operation_id, task.source_event_ids.front(),
       sql::blob(p.local_object_id.view()), p.local_sequence, p.stable_item_id, p.root_authority_generation, restore},
      [](const sql::Row& row) { return row.text(0); }));
  if (!source) return journal_failure(stage_recovery, source.error());
  if (!*source) return journal_broken("restoration without the hand-off it undoes");
  const std::string expected_id = p.selected_undo_snapshot
                                      ? std::string(namespace_undo_operation_prefix) + **source
                                      : namespace_restoration_operation_id(root_key.view(), **source, p);
  if (task.operation_id != expected_id) return journal_broken("restoration operation id does not derive from its facts");
  return {};
}

std::expected<void, StoreError> validate_restorations(StateStore& store, const RootKey& root_key,
                                                      const std::vector<std::string>& ids) {
  for (const std::string& text : ids) {
    auto task = load_task(store, root_key, text);
    if (!task) return std::unexpected(std::move(task.error()));
    const auto* restoration = std::get_if<NamespaceRestorationV1>(&task->payload);
    if (restoration == nullptr) return journal_broken("restoration payload vanished");
    if (auto r = validate_restoration(store, root_key, *task, *restoration); !r) return r;
  }
  return {};
}

}  // namespace

bool provenance_numbers_fit(const UploadContentPayloadV1& u) {
  const auto& p = u.snapshot_provenance;
  return sql::fits_integer(p.sequence) && sql::fits_integer(p.platform_identity_generation) &&
         sql::fits_integer(u.snapshot_size) && sql::fits_integer(u.creation_evidence) &&
         sql::fits_integer(u.modified_100ns) && (!u.observed_usn || sql::fits_integer(*u.observed_usn));
}

std::expected<void, StoreError> check_upload_snapshot_provenance(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& operation_id,
                                                                 const UploadContentPayloadV1& upload) {
  if (!provenance_numbers_fit(upload)) return journal_refusal(journal_invalid_operation, "provenance out of range");
  const auto& p = upload.snapshot_provenance;
  auto found = exists(store.connection(), snapshot_provenance_sql,
                      {root_key.view(), sql::blob(p.local_object_id.view()), p.sequence,
                       sql::blob(p.platform_key.view()), p.platform_identity_generation, upload.snapshot_size,
                       upload.snapshot_md5, upload.creation_evidence, upload.modified_100ns, upload.observed_usn,
                       operation_id.view(), upload_checksum_text(upload)});
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return journal_broken("upload snapshot provenance no longer matches");
  return {};
}

std::expected<void, StoreError> check_upload_source_prefix(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id,
                                                           const UploadContentPayloadV1& upload) {
  auto prefix = replay_upload_source_prefix(store, root_key, operation_id, upload);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  return {};
}

std::expected<void, StoreError> validate_stored_tasks(StateStore& store, const RootKey& root_key) {
  auto ids = task_ids(store, root_key);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<std::string> restorations;
  for (const std::string& text : *ids) {
    auto task = load_task(store, root_key, text);
    if (!task) return std::unexpected(std::move(task.error()));
    if (auto r = validate_task(store, root_key, *task); !r) return r;
    if (task->intent == OperationIntent::reconcile_local_observation &&
        std::holds_alternative<NamespaceRestorationV1>(task->payload)) {
      restorations.push_back(text);
    }
  }
  if (auto r = validate_restorations(store, root_key, restorations); !r) return r;
  return check_dependency_graph(store, root_key);
}

std::expected<void, StoreError> retire_superseded_uploads(StateStore& store, const RootKey& root_key,
                                                          const std::optional<OperationId>& operation_id) {
  std::optional<std::string_view> only;
  if (operation_id) only = operation_id->view();
  auto changed = store.connection().execute(retire_superseded_uploads_sql, {root_key.view(), only});
  if (!changed) return journal_failure(stage_recovery, changed.error());
  return {};
}

}  // namespace velmora::core
