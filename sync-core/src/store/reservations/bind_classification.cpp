#include "store/reservations/bind_classification.h"

#include <span>
#include <utility>

#include "store/db/row_columns.h"
#include "store/observations/kind_digest_id.h"
#include "store/reservations/echo_upload_match.h"

namespace velmora::core {
namespace {

constexpr std::string_view attempt_current_sql =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind"
    " JOIN root_authority_state AS auth ON auth.root_key=bind.root_key"
    " JOIN platform_item_links AS link ON link.root_key=bind.root_key AND link.item_id=bind.item_id"
    "  AND link.scope_id=bind.scope_id"
    " WHERE bind.root_key=?1 AND bind.item_id=?2 AND bind.file_update_operation_id=?3 AND bind.state='pending'"
    " AND bind.failure_category IS NULL AND bind.attempt_count=?4"
    " AND auth.active_authority_generation=bind.authority_generation AND bind.authority_generation=?5"
    " AND link.link_state='present' AND link.link_token=?6 AND link.platform_local_identity=bind.old_platform_key"
    " AND link.identity_generation=bind.old_identity_generation AND link.last_validated_usn=bind.old_validated_usn)";

// ?19 widens the snapshot to "superseded" when the upload is still the one
// the lineage resolves to. The lineage is walked from the obligation's new
// object, which ?10 must equal.
constexpr auto classify_sql =
    "WITH RECURSIVE lineage(object_id, depth) AS ("
    " SELECT ?10, 0"
    " UNION SELECT lane.old_local_object_id, lineage.depth+1 FROM lineage"
    " JOIN local_replacement_lanes AS lane ON lane.root_key=?1 AND lane.new_local_object_id=lineage.object_id"
    " WHERE lineage.depth<16)"
    " SELECT link.link_token FROM local_replacement_bind_obligations AS bind"
    " JOIN root_authority_state AS auth ON auth.root_key=bind.root_key"
    "  AND auth.active_authority_generation=bind.authority_generation"
    " JOIN item_runtime_states AS state ON state.root_key=bind.root_key AND state.item_id=bind.item_id"
    " JOIN platform_item_links AS link ON link.root_key=bind.root_key AND link.item_id=bind.item_id"
    "  AND link.scope_id=bind.scope_id"
    " JOIN local_objects AS old ON old.root_key=bind.root_key AND old.local_object_id=bind.old_local_object_id"
    " JOIN local_objects AS new ON new.root_key=bind.root_key AND new.local_object_id=bind.new_local_object_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=bind.root_key"
    "  AND echo.operation_id=bind.file_update_operation_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=bind.root_key"
    "  AND receipt.operation_id=bind.file_update_operation_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key"
    "  AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " JOIN sync_tree_items AS tree ON tree.root_key=bind.root_key AND tree.item_id=bind.item_id"
    " LEFT JOIN operation_tasks AS upload ON upload.root_key=bind.root_key"
    "  AND upload.operation_id=bind.file_update_operation_id AND upload.intent='upload_content'"
    "  AND upload.executor_family='transfer' AND json_type(upload.payload, '$.payload.UploadContent')='object'"
    " WHERE bind.root_key=?1 AND bind.item_id=?2 AND bind.file_update_operation_id=?3 AND bind.echo_revision=?4"
    " AND bind.authority_generation=?5 AND bind.old_local_object_id=?6 AND bind.old_platform_key=?7"
    " AND bind.old_identity_generation=?8 AND bind.old_validated_usn=?9 AND bind.new_local_object_id=?10"
    " AND bind.new_platform_key=?11 AND bind.new_identity_generation=?12 AND bind.local_sequence=?13"
    " AND bind.expected_usn=?14 AND bind.logical_size=?15 AND bind.fingerprint=?16 AND bind.state=?17"
    " AND state.scope_id=bind.scope_id AND state.local_mutation_state='dirty'"
    " AND state.platform_identity_generation=bind.old_identity_generation"
    " AND link.link_state='present' AND link.platform_local_identity=bind.old_platform_key"
    " AND link.identity_generation=bind.old_identity_generation AND link.last_validated_usn=bind.old_validated_usn"
    " AND old.lifecycle='replaced' AND old.kind='file' AND old.platform_key=bind.old_platform_key"
    " AND old.platform_identity_generation=bind.old_identity_generation AND old.linked_item_id=bind.item_id"
    " AND old.linked_scope_id=bind.scope_id AND old.current_placement=new.current_placement"
    " AND new.lifecycle='present' AND new.kind='file' AND new.dirty_state='dirty'"
    " AND new.platform_key=bind.new_platform_key AND new.platform_identity_generation=bind.new_identity_generation"
    " AND new.creation_evidence=bind.creation_evidence AND new.journal_id=bind.journal_id"
    " AND new.local_change_sequence=bind.local_sequence AND new.observed_usn=bind.expected_usn"
    " AND new.current_size=bind.logical_size AND new.linked_item_id=bind.item_id AND new.linked_scope_id=bind.scope_id"
    " AND EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=bind.root_key"
    "  AND lane.new_local_object_id=bind.new_local_object_id)"
    " AND bind.old_local_object_id IN (SELECT object_id FROM lineage WHERE depth>0)"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=bind.item_id"
    " AND echo.echo_state='echoed' AND echo.response_state='responded'"
    " AND echo.authoritative_echo_revision=bind.echo_revision AND echo.authority_generation=bind.authority_generation"
    " AND receipt.state='reconciled' AND receipt.authoritative_echo_revision=bind.echo_revision"
    " AND receipt.content_version>0"
    " AND (snapshot.snapshot_state='stable' OR (?19=1 AND snapshot.snapshot_state='superseded'))"
    " AND snapshot.platform_key=bind.new_platform_key AND snapshot.observed_usn=bind.expected_usn"
    " AND snapshot.size=bind.logical_size AND snapshot.checksum=bind.fingerprint"
    " AND tree.tombstone=0 AND tree.kind='file' AND tree.scope_id=bind.scope_id"
    " AND tree.parent_item_id IS echo.expected_parent_item_id"
    " AND tree.name=json_extract(echo.expected_placement, '$.component')"
    " AND ((tree.revision=bind.echo_revision AND tree.size=bind.logical_size"
    "   AND lower(tree.content_hash)=" + bound_upload_checksum_sql + ")"
    "  OR (tree.revision>bind.echo_revision AND state.applied_revision=bind.echo_revision"
    "   AND state.pending_remote_action='content' AND state.pending_revision=tree.revision"
    "   AND state.conflict_state='none' AND tree.size IS NOT NULL AND tree.content_hash IS NOT NULL"
    "   AND (tree.size<>bind.logical_size OR lower(tree.content_hash)<>lower(echo.expected_fingerprint))"
    "   AND NOT EXISTS(SELECT 1 FROM conflict_records AS conflict WHERE conflict.root_key=bind.root_key"
    "    AND conflict.conflict_id=?18 AND conflict.item_id=bind.item_id AND conflict.conflict_state<>'resolved')))";

constexpr std::string_view root_directory_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state AS auth JOIN root_authority_generations AS generation"
    " ON generation.root_key=auth.root_key AND generation.authority_generation=auth.active_authority_generation"
    " WHERE auth.root_key=?1 AND auth.active_authority_generation=?2 AND generation.root_directory_identity=?3)";

}  // namespace

std::expected<bool, StoreError> is_bind_attempt_current(StateStore& store, const RootKey& root_key,
                                                        const BindAttempt& attempt) {
  if (attempt.attempt_count == 0 || !sql::fits_integer(attempt.attempt_count)) return false;
  const std::optional<std::int64_t> generation =
      attempt.authority_generation < 0 ? std::nullopt : std::optional(attempt.authority_generation);
  auto current = store.connection().query_i64(
      attempt_current_sql, {root_key.view(), attempt.item_id, attempt.file_update_operation_id,
                            attempt.attempt_count, generation, attempt.link_token.bytes()});
  if (!current) return std::unexpected(store_db_failure(StoreOperation::load, current.error()));
  return *current != 0;
}

std::expected<std::optional<LinkToken>, StoreError> classify_replacement_bind(
    StateStore& store, const RootKey& root_key, const ReplacementBindObligation& o) {
  if (o.state != ReplacementBindState::pending && o.state != ReplacementBindState::blocked) return std::nullopt;
  auto widened = echo_object_upload_matches(store, root_key, o.file_update_operation_id);
  if (!widened) return std::unexpected(invalid_stored_data_at_load("upload lineage of the bind's echo"));
  const std::string conflict_id = derive_kind_digest_id("conflict", {root_key.view(), o.item_id});
  const sql::Param params[] = {root_key.view(),
                              o.item_id,
                              o.file_update_operation_id,
                              o.echo_revision,
                              o.authority_generation,
                              o.old_local_object_id.bytes(),
                              o.old_platform_key.bytes(),
                              o.old_identity_generation,
                              o.old_validated_usn,
                              o.new_local_object_id.bytes(),
                              o.new_platform_key.bytes(),
                              o.new_identity_generation,
                              o.local_sequence,
                              o.expected_usn,
                              o.logical_size,
                              o.fingerprint,
                              word(o.state),
                              conflict_id,
                              *widened};
  auto token = sql::optional_row(
      store.connection().query_single_row(classify_sql, std::span<const sql::Param>(params),
                                          [](const sql::Row& r) { return r.blob(0); }));
  if (!token) return std::unexpected(store_db_failure(StoreOperation::load, token.error()));
  if (!*token) return std::nullopt;
  auto link_token = LinkToken::from_bytes(**token);
  if (!link_token) return std::unexpected(invalid_stored_data_at_load("bind classification link token"));
  return *link_token;
}

std::expected<bool, StoreError> check_root_directory_identity(StateStore& store, const RootKey& root_key,
                                                              std::int64_t authority_generation,
                                                              const PlatformKey& root_directory_identity) {
  auto found = store.connection().query_i64(root_directory_sql, {root_key.view(), authority_generation,
                                                                 root_directory_identity.bytes()});
  if (!found) return std::unexpected(store_db_failure(StoreOperation::load, found.error()));
  return *found != 0;
}

}  // namespace velmora::core
