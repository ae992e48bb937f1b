#include "store/echo/refreshed_successor_followup.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/invariant.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/db/statement_outcome.h"

namespace velmora::core {

namespace {

// The successor was itself replaced by a completed bind, and that bind's
// upload of the new file is settled end to end: receipt, stable snapshot,
// journal entry, echo and a finished transfer.
constexpr sql::ConstText successor_bound_on =
    "EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind "
    "JOIN local_objects AS bound ON bound.root_key=bind.root_key AND bound.local_object_id=bind.new_local_object_id "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=bind.root_key "
    "AND echo.operation_id=bind.file_update_operation_id "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key "
    "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
    "JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id "
    "JOIN operation_attempts AS sent ON sent.root_key=upload.root_key AND sent.operation_id=upload.operation_id "
    "AND sent.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=upload.root_key AND latest.operation_id=upload.operation_id) "
    "WHERE bind.root_key=successor.root_key AND bind.old_local_object_id=successor.local_object_id "
    "AND bind.state='completed' AND bind.item_id=successor.linked_item_id AND bind.scope_id=successor.linked_scope_id "
    "AND bind.old_platform_key=successor.platform_key "
    "AND bind.old_identity_generation=successor.platform_identity_generation "
    "AND bind.old_validated_usn=successor.observed_usn AND bind.old_validated_usn>0 "
    "AND bind.completed_usn>0 AND bind.completed_usn>=bind.expected_usn AND bind.failure_category IS NULL "
    "AND bound.platform_key=bind.new_platform_key AND bound.platform_identity_generation=bind.new_identity_generation "
    "AND bound.creation_evidence=bind.creation_evidence AND bound.journal_id=bind.journal_id "
    "AND bound.linked_item_id=bind.item_id AND bound.linked_scope_id=bind.scope_id "
    "AND link.platform_local_identity=bind.new_platform_key AND link.identity_generation=bind.new_identity_generation "
    "AND link.last_validated_usn>=bind.completed_usn "
    "AND echo.local_object_id=bind.new_local_object_id AND echo.sequence=bind.local_sequence "
    "AND echo.expected_item_id=bind.item_id AND echo.expected_mutation_kind='file_update' "
    "AND echo.response_state='responded' AND echo.echo_state='echoed' "
    "AND echo.authoritative_echo_revision=bind.echo_revision "
    "AND receipt.state='reconciled' AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id)) "
    "AND receipt.authoritative_echo_revision=bind.echo_revision AND receipt.remote_item_id IS NULL "
    "AND receipt.remote_revision IS NULL AND receipt.content_version>0 "
    "AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' "
    "AND snapshot.platform_key=bind.new_platform_key "
    "AND snapshot.platform_identity_generation=bind.new_identity_generation "
    "AND snapshot.creation_evidence=bind.creation_evidence AND snapshot.journal_id=bind.journal_id "
    "AND snapshot.observed_usn=bind.expected_usn AND snapshot.size=bind.logical_size "
    "AND snapshot.checksum=bind.fingerprint "
    "AND journal.status='settled' AND journal.kind='content_modified' "
    "AND journal.observed_platform_key=snapshot.platform_key "
    "AND journal.observed_generation=snapshot.platform_identity_generation "
    "AND journal.observed_creation_evidence=snapshot.creation_evidence "
    "AND journal.observed_journal_id=snapshot.journal_id AND journal.observed_usn=snapshot.observed_usn "
    "AND journal.observed_size=snapshot.size AND journal.observed_modified_100ns=snapshot.modified_100ns "
    "AND journal.after_placement=echo.expected_placement "
    "AND lower(echo.expected_fingerprint)=lower(hex(bind.fingerprint)) AND echo.expected_size=bind.logical_size "
    "AND upload.intent='upload_content' AND upload.executor_family='transfer' "
    "AND sent.state='succeeded' AND sent.failure_category IS NULL AND sent.finished_unix_ms IS NOT NULL)";

// The root is the one the lease was taken under: same tag, registration and
// every binding of the generation.
constexpr sql::ConstText root_unchanged =
    "current.root_tag=lease.target_root_tag AND platform.registration_tag=current.root_tag "
    "AND platform.provider_registration_version=current.provider_version "
    "AND current.authority_generation=historical.authority_generation "
    "AND current.account_binding=historical.account_binding "
    "AND current.environment_binding=historical.environment_binding "
    "AND current.root_directory_identity=historical.root_directory_identity "
    "AND current.root_incarnation=historical.root_incarnation AND current.root_tag=historical.root_tag "
    "AND current.provider_version=historical.provider_version";

// ?1 root, ?2 the replaced source, ?3 its item, ?4 the lowest base revision,
// ?5 1 in replaced mode (two rows are enough to refuse). The last column
// names the bound upload when the link moved on past the successor.
constexpr auto candidates_sql =
    "SELECT DISTINCT checkpoint.operation_id,checkpoint.attempt_number,successor.local_object_id,"
    "CASE WHEN ?5=0 AND link.platform_local_identity IS NOT successor.platform_key THEN "
    "(SELECT moved.file_update_operation_id FROM local_replacement_bind_obligations AS moved "
    "WHERE moved.root_key=successor.root_key AND moved.state='completed' "
    "AND moved.old_local_object_id=successor.local_object_id "
    "AND moved.new_platform_key=link.platform_local_identity "
    "AND moved.new_identity_generation=link.identity_generation) END "
    "FROM local_objects AS source "
    "JOIN remote_apply_lease_facts AS lease ON lease.root_key=source.root_key "
    "AND lease.source_local_identity=source.platform_key "
    "JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=lease.root_key "
    "AND checkpoint.operation_id=lease.operation_id AND checkpoint.attempt_number=lease.attempt_number "
    "JOIN operation_tasks AS task ON task.root_key=checkpoint.root_key AND task.operation_id=checkpoint.operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key "
    "AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number "
    "JOIN local_objects AS successor ON successor.root_key=source.root_key "
    "AND successor.platform_key=source.platform_key "
    "AND successor.platform_identity_generation=lease.target_identity_generation "
    "JOIN platform_item_links AS link ON link.root_key=source.root_key AND link.item_id=source.linked_item_id "
    "AND link.scope_id=source.linked_scope_id "
    "JOIN root_authority_generations AS historical ON historical.root_key=source.root_key "
    "AND historical.root_tag=lease.target_root_tag "
    "LEFT JOIN root_authority_generations AS current ON current.root_key=source.root_key "
    "AND current.authority_generation=(SELECT MAX(g.authority_generation) FROM root_authority_generations AS g "
    "WHERE g.root_key=source.root_key) "
    "LEFT JOIN sync_root_platforms AS platform ON platform.root_key=source.root_key AND platform.platform='windows' "
    "WHERE source.root_key=?1 AND source.local_object_id=?2 AND source.linked_item_id=?3 "
    "AND source.lifecycle='replaced' AND source.dirty_state='clean' AND source.kind='file' "
    "AND source.platform_identity_generation=lease.prior_identity_generation "
    "AND source.observed_usn>0 AND source.observed_usn=lease.expected_usn "
    "AND source.base_remote_revision>=?4 AND source.base_remote_revision<checkpoint.revision "
    "AND source.base_content_version>0 AND source.base_content_size=source.current_size "
    "AND lease.item_kind='file' AND lease.content_version>0 AND length(lease.content_fingerprint)=32 "
    "AND lease.target_identity_generation>lease.prior_identity_generation "
    "AND checkpoint.item_id=?3 AND checkpoint.effect='refresh_resident' "
    "AND checkpoint.expected_prior_presence='resident' AND checkpoint.phase='writer_committed' "
    "AND checkpoint.terminal_disposition IS NULL "
    "AND checkpoint.identity_generation=lease.target_identity_generation AND checkpoint.link_token=link.link_token "
    "AND task.intent='refresh_resident_content' AND task.expected_revision=checkpoint.revision "
    "AND json_valid(task.payload) "
    "AND json_extract(task.payload,'$.payload.Metadata.RemoteApply.effect')='RefreshResident' "
    "AND json_extract(task.payload,'$.payload.Metadata.RemoteApply.logical_size')=lease.logical_size "
    "AND json_extract(task.payload,'$.payload.Metadata.RemoteApply.modified_unix_ms')=lease.modified_unix_ms "
    "AND attempt.state='succeeded' AND attempt.failure_category IS NULL "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "AND successor.local_object_id<>source.local_object_id AND successor.kind='file' "
    "AND successor.linked_item_id=source.linked_item_id AND successor.linked_scope_id=source.linked_scope_id "
    "AND successor.creation_evidence=source.creation_evidence AND successor.journal_id IS source.journal_id "
    "AND successor.observed_usn>=source.observed_usn "
    "AND ((?5=0 AND link.platform_local_identity=successor.platform_key "
    "AND link.identity_generation>=lease.target_identity_generation) "
    "OR (?5=0 AND " + successor_bound_on + ") "
    "OR (?5=1 AND successor.lifecycle='replaced' AND " + root_unchanged + ")) "
    "LIMIT CASE WHEN ?5=1 THEN 2 ELSE -1 END";

struct CandidateRow {
  std::string operation_id;
  std::int64_t attempt_number = 0;
  sql::Bytes successor;
  std::optional<std::string> bound_update_operation_id;
};

sql::Result<CandidateRow> read_candidate(const sql::Row& row) {
  CandidateRow c;
  return sql::RowColumns(row)(c.operation_id)(c.attempt_number)(c.successor)(c.bound_update_operation_id)
      .finish(std::move(c));
}

}  // namespace

std::expected<std::vector<RefreshSuccessorCandidate>, StoreError> find_refresh_successor_candidates(
    StateStore& store, const RootKey& root_key, const LocalObjectId& source, std::string_view item_id,
    std::int64_t minimum_base_revision, RefreshSuccessorMode mode) {
  const std::int64_t replaced = mode == RefreshSuccessorMode::replaced ? 1 : 0;
  auto rows = store_statement_result(
      StoreOperation::load,
      store.connection().query_rows(
          candidates_sql.view(),
          {root_key.view(), sql::blob(source.view()), item_id, minimum_base_revision, replaced}, read_candidate,
          sql::Caching::uncached));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<RefreshSuccessorCandidate> out;
  out.reserve(rows->size());
  for (CandidateRow& row : *rows) {
    auto successor = LocalObjectId::from_bytes(row.successor);
    if (!successor) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
    out.push_back({std::move(row.operation_id), row.attempt_number, *successor,
                   std::move(row.bound_update_operation_id)});
  }
  return out;
}

std::expected<bool, StoreError> refreshed_successor_followup(StateStore& store, const RootKey& root_key,
                                                             const LocalObjectId& source, std::string_view item_id,
                                                             std::int64_t minimum_base_revision,
                                                             RefreshSuccessorMode mode) {
  auto candidates = find_refresh_successor_candidates(store, root_key, source, item_id, minimum_base_revision, mode);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (mode == RefreshSuccessorMode::replaced) {
    // Two refreshes claiming the same file leave it unexplained.
    if (candidates->size() != 1) return false;
    invariant(!candidates->empty(), "one candidate was checked");
    return refresh_checkpoint_lease_consistent(store, root_key, candidates->front(), mode);
  }
  for (const RefreshSuccessorCandidate& candidate : *candidates) {
    auto consistent = refresh_checkpoint_lease_consistent(store, root_key, candidate, mode);
    if (!consistent || *consistent) return consistent;
  }
  return false;
}

}  // namespace velmora::core
