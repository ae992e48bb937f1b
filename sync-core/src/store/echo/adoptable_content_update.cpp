#include "store/echo/adoptable_content_update.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/local_objects/upload_lineage.h"
#include "store/reservations/upload_lineage_checks.h"

namespace velmora::core {

namespace {

// An attempt (alias a) of an upload that never reached storage: the first
// attempt cancelled because a later save superseded it, or a retry after a
// failure before storage.
constexpr sql::ConstText pre_storage_attempt =
    " a.lease_generation>0 AND a.checkpoint_revision=0 AND ((a.attempt_number=1 AND a.state='cancelled'"
    " AND a.failure_category='local_mutation_superseded' AND a.finished_unix_ms IS NOT NULL)"
    " OR (a.state='waiting_retry' AND a.failure_category IN ('source_invalidated_before_storage',"
    "'preparation_transport_before_storage') AND a.retry_count BETWEEN 1 AND 3))";

constexpr sql::ConstText adoptable_plan_field = " json_extract(source.payload,'$.payload.LocalMutationPlanV1.";

// ?1 root, ?2 object, ?3 sequence, ?4 platform key, ?5 identity generation,
// ?6 size, ?7 checksum, ?8 authority generation (NULL matches nothing).
constexpr sql::ConstText adoptable_sql =
    "SELECT echo.operation_id,snapshot.snapshot_state,latest.state,latest.attempt_number"
    " FROM stable_content_snapshots AS snapshot"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=snapshot.root_key"
    " AND echo.local_object_id=snapshot.local_object_id AND echo.sequence=snapshot.sequence"
    " JOIN root_authority_state AS authority ON authority.root_key=echo.root_key"
    " JOIN operation_attempts AS latest ON latest.root_key=echo.root_key AND latest.operation_id=echo.operation_id"
    " AND latest.attempt_number=(SELECT MAX(attempt_number) FROM operation_attempts WHERE root_key=echo.root_key"
    " AND operation_id=echo.operation_id)"
    " JOIN local_objects AS object ON object.root_key=snapshot.root_key"
    " AND object.local_object_id=snapshot.local_object_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=snapshot.root_key"
    " AND entry.local_object_id=snapshot.local_object_id AND entry.sequence=snapshot.sequence"
    " JOIN operation_tasks AS source ON source.root_key=entry.root_key"
    " AND source.operation_id=entry.planned_operation_id"
    " JOIN operation_dependencies AS dependency ON dependency.root_key=echo.root_key"
    " AND dependency.operation_id=echo.operation_id AND dependency.depends_on_operation_id=source.operation_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " AND tree.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id"
    " AND state.scope_id=tree.scope_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " WHERE snapshot.root_key=?1 AND snapshot.local_object_id=?2 AND snapshot.sequence=?3"
    " AND snapshot.platform_key=?4 AND snapshot.platform_identity_generation=?5 AND snapshot.size=?6"
    " AND snapshot.checksum=?7"
    " AND (snapshot.snapshot_state='superseded' OR (snapshot.snapshot_state='stable'"
    " AND latest.state='waiting_retry'))"
    " AND echo.authority_generation=?8 AND echo.authority_generation=authority.active_authority_generation"
    " AND echo.expected_mutation_kind='file_update' AND echo.response_state='pending'"
    " AND echo.scan_state='pending' AND echo.echo_state='pending' AND echo.authoritative_echo_revision IS NULL"
    " AND object.lifecycle='present' AND object.dirty_state='dirty'"
    " AND object.local_change_sequence=snapshot.sequence AND object.platform_key=snapshot.platform_key"
    " AND object.platform_identity_generation=snapshot.platform_identity_generation"
    " AND object.creation_evidence=snapshot.creation_evidence AND object.current_size=snapshot.size"
    " AND object.current_modified_100ns=snapshot.modified_100ns AND object.journal_id=snapshot.journal_id"
    " AND object.observed_usn=snapshot.observed_usn AND object.observed_usn>0"
    " AND object.current_placement=echo.expected_placement AND object.base_remote_revision=echo.expected_revision"
    " AND object.base_content_version>0 AND object.base_content_size>=0 AND object.base_fingerprint IS NOT NULL"
    " AND tree.tombstone=0 AND tree.kind='file' AND tree.revision=object.base_remote_revision"
    " AND tree.size=object.base_content_size AND lower(tree.content_hash)=lower(object.base_fingerprint)"
    " AND state.applied_revision=tree.revision AND state.base_revision=object.base_remote_revision"
    " AND state.base_content_version=object.base_content_version"
    " AND lower(state.base_content_fingerprint)=lower(object.base_fingerprint)"
    " AND state.pending_remote_action='none' AND state.conflict_state='none' AND state.remote_lifecycle='active'"
    " AND scope.role IN ('owner','collaborator')"
    " AND entry.status='planned' AND entry.kind='content_modified' AND entry.source='watcher_scan'"
    " AND entry.suppression_operation_id IS NULL AND entry.suppression_key IS NULL"
    " AND source.intent='reconcile_local_observation' AND" +
    adoptable_plan_field + "draft_intent')='update_content' AND" + adoptable_plan_field +
    "base.revision')=object.base_remote_revision AND" + adoptable_plan_field +
    "base.content_version')=object.base_content_version AND lower(" + adoptable_plan_field +
    "base.fingerprint'))=lower(object.base_fingerprint) AND" + adoptable_plan_field +
    "source_authority_generation')=echo.authority_generation"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS other WHERE other.root_key=echo.root_key"
    " AND other.expected_item_id=echo.expected_item_id AND other.operation_id<>echo.operation_id"
    " AND other.echo_state<>'echoed')"
    " AND latest.attempt_number BETWEEN 1 AND 4 AND EXISTS(SELECT 1 FROM operation_attempts AS a"
    " WHERE a.root_key=latest.root_key AND a.operation_id=latest.operation_id"
    " AND a.attempt_number=latest.attempt_number AND" + pre_storage_attempt + ")"
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS a WHERE a.root_key=echo.root_key"
    " AND a.operation_id=echo.operation_id AND a.attempt_number>0 AND NOT (" + pre_storage_attempt +
    " AND (a.state<>'cancelled' OR a.retry_count=0)))"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=echo.root_key"
    " AND receipt.operation_id=echo.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=echo.root_key"
    " AND checkpoint.operation_id=echo.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=object.root_key"
    " AND proposal.local_object_id=object.local_object_id)"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=object.root_key"
    " AND bind.item_id=object.linked_item_id AND bind.state IN ('pending','blocked'))"
    " ORDER BY echo.operation_id LIMIT 1";

struct AdoptableRow {
  std::string operation_id;
  std::string snapshot_state;
  std::string attempt_state;
  std::int64_t attempt_number = 0;
};

sql::Result<AdoptableRow> read_adoptable_row(const sql::Row& row) {
  AdoptableRow r;
  return sql::RowColumns(row)(r.operation_id)(r.snapshot_state)(r.attempt_state)(r.attempt_number)
      .finish(std::move(r));
}

std::unexpected<StoreError> out_of_range(std::string_view what, std::uint64_t value) {
  return std::unexpected(StoreError::invalid_input(std::string(what) + " out of range: " + std::to_string(value)));
}

using Found = std::expected<std::optional<std::string>, StoreError>;

// A superseded snapshot stands for the upload only while the upload is
// still its object's current content upload; after a first attempt alone,
// also without the wider admissions.
Found still_current_upload(StateStore& store, const RootKey& root_key, const StableSnapshotFacts& snapshot,
                           AdoptableRow row) {
  auto operation = OperationId::from(row.operation_id);
  if (!operation) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  auto bound = bind_echo_request_content_version(store.connection(), root_key, *operation);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (!*bound) return std::nullopt;
  if (row.attempt_number == 1) {
    auto current = find_content_observation_upload(store.connection(), root_key.view(), snapshot.local_object_id,
                                                   std::nullopt, {});
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current != row.operation_id) return std::nullopt;
  }
  return std::move(row.operation_id);
}

}  // namespace

Found find_adoptable_content_update(StateStore& store, const RootKey& root_key, const StableSnapshotFacts& snapshot) {
  if (!sql::fits_integer(snapshot.sequence)) return out_of_range("snapshot sequence", snapshot.sequence);
  if (!sql::fits_integer(snapshot.platform_identity_generation)) {
    return out_of_range("platform identity generation", snapshot.platform_identity_generation);
  }
  if (!sql::fits_integer(snapshot.size)) return out_of_range("snapshot size", snapshot.size);

  auto row = sql::optional_row(store.connection().query_single_row(
      adoptable_sql.view(),
      {root_key.view(), sql::blob(snapshot.local_object_id.view()), snapshot.sequence,
       sql::blob(snapshot.platform_key.view()), snapshot.platform_identity_generation, snapshot.size,
       sql::blob(snapshot.md5), snapshot.authority_generation},
      read_adoptable_row, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row) return std::nullopt;
  if ((*row)->snapshot_state == "stable") return std::move((*row)->operation_id);
  return still_current_upload(store, root_key, snapshot, std::move(**row));
}

}  // namespace velmora::core
