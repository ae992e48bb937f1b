#include "store/roots/replacement_successor_echo.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/operation_tasks/upload_checksum_rule.h"
#include "store/roots/snapshot_state_condition.h"

namespace velmora::core {

namespace {

// The lineage runs from the successor through the objects it replaced.
constexpr sql::ConstText successor_head =
    "WITH RECURSIVE lineage(object,depth) AS (SELECT CAST(?2 AS BLOB),0 UNION ALL"
    " SELECT lane.old_local_object_id,lineage.depth+1 FROM lineage JOIN local_replacement_lanes AS lane"
    " ON lane.root_key=?1 AND lane.new_local_object_id=lineage.object WHERE lineage.depth<16)"
    " SELECT successor.linked_scope_id,linked_predecessor.local_object_id,linked_predecessor.platform_key,"
    "linked_predecessor.platform_identity_generation,link.last_validated_usn,successor.local_object_id,"
    "successor.platform_key,successor.platform_identity_generation,successor.creation_evidence,"
    "successor.local_change_sequence,successor.journal_id,successor.observed_usn,successor.current_size,"
    "snapshot.checksum"
    " FROM local_replacement_lanes AS lane"
    " JOIN local_objects AS predecessor ON predecessor.root_key=lane.root_key"
    " AND predecessor.local_object_id=lane.old_local_object_id"
    " JOIN local_objects AS successor ON successor.root_key=lane.root_key"
    " AND successor.local_object_id=lane.new_local_object_id"
    " JOIN platform_item_links AS link ON link.root_key=successor.root_key"
    " AND link.item_id=successor.linked_item_id AND link.scope_id=successor.linked_scope_id"
    " JOIN local_objects AS linked_predecessor ON linked_predecessor.root_key=link.root_key"
    " AND linked_predecessor.platform_key=link.platform_local_identity"
    " AND linked_predecessor.platform_identity_generation=link.identity_generation"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=successor.root_key AND echo.operation_id=?3"
    " AND echo.local_object_id=successor.local_object_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " JOIN sync_tree_items AS tree ON tree.root_key=echo.root_key AND tree.item_id=echo.expected_item_id"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=echo.root_key AND runtime.item_id=echo.expected_item_id"
    " JOIN root_authority_state AS authority ON authority.root_key=echo.root_key"
    " WHERE lane.root_key=?1 AND lane.new_local_object_id=?2"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=?4 AND echo.sequence=?5"
    " AND echo.echo_state='echoed' AND echo.response_state='responded' AND echo.authoritative_echo_revision=?6"
    " AND echo.authority_generation=authority.active_authority_generation AND authority.active_authority_generation>0"
    " AND receipt.state='reconciled' AND receipt.authoritative_echo_revision=?6 AND receipt.content_version>0 AND ";

constexpr auto successor_tail =
    " AND snapshot.platform_key=successor.platform_key"
    " AND snapshot.platform_identity_generation=successor.platform_identity_generation"
    " AND snapshot.observed_usn=successor.observed_usn AND snapshot.size=successor.current_size"
    " AND lower(echo.expected_fingerprint)=" + promised_upload_checksum_sql +
    " AND echo.expected_size=successor.current_size"
    // The item holds exactly the uploaded content, applied and quiet.
    " AND tree.revision=?6 AND tree.tombstone=0 AND tree.kind='file' AND tree.size=snapshot.size"
    " AND lower(tree.content_hash)=" + promised_upload_checksum_sql +
    " AND runtime.scope_id=successor.linked_scope_id AND runtime.applied_revision=tree.revision"
    " AND runtime.remote_lifecycle='active' AND runtime.pending_remote_action='none'"
    " AND runtime.conflict_state='none'"
    // The replaced file and the one the link still names: the same file at
    // the same place, the latter within the lineage and not seen before the
    // link was last validated.
    " AND predecessor.lifecycle='replaced' AND predecessor.kind='file' AND predecessor.linked_item_id=?4"
    " AND predecessor.linked_scope_id=successor.linked_scope_id"
    " AND predecessor.current_placement=successor.current_placement"
    " AND predecessor.base_remote_revision>=0 AND predecessor.base_content_version>0"
    " AND predecessor.base_fingerprint IS NOT NULL"
    " AND linked_predecessor.lifecycle='replaced' AND linked_predecessor.kind='file'"
    " AND linked_predecessor.linked_item_id=?4 AND linked_predecessor.linked_scope_id=successor.linked_scope_id"
    " AND linked_predecessor.current_placement=successor.current_placement"
    " AND linked_predecessor.local_object_id IN (SELECT object FROM lineage)"
    " AND linked_predecessor.observed_usn>=link.last_validated_usn"
    " AND successor.kind='file' AND successor.lifecycle='present' AND successor.dirty_state IN ('clean','dirty')"
    " AND successor.linked_item_id=?4 AND successor.linked_scope_id IS NOT NULL"
    " AND successor.local_change_sequence=?5 AND successor.journal_id IS NOT NULL AND successor.observed_usn>0"
    " AND successor.base_remote_revision=?6 AND successor.base_content_version=receipt.content_version"
    " AND lower(successor.base_fingerprint)=" + promised_upload_checksum_sql +
    " AND link.link_state='present' AND link.last_validated_usn>0"
    " LIMIT 1";

constexpr auto successor_stable_proof = successor_head + echo_proof_sql::stable_snapshot + successor_tail;
constexpr auto successor_superseded_proof =
    successor_head + echo_proof_sql::stable_or_superseded_snapshot + successor_tail;

}  // namespace

namespace echo_proof_sql {
const std::string_view replacement_successor_update_echo = successor_stable_proof;
const std::string_view replacement_successor_update_echo_superseded = successor_superseded_proof;
}  // namespace echo_proof_sql

sql::Result<ReplacementSuccessorEcho> read_replacement_successor_echo(const sql::Row& row) {
  ReplacementSuccessorEcho r;
  sql::RowColumns c(row);
  c(r.successor_scope_id)(r.linked_predecessor_id)(r.linked_predecessor_platform_key);
  c(r.linked_predecessor_identity_generation)(r.link_validated_usn)(r.successor_id)(r.successor_platform_key);
  c(r.successor_identity_generation)(r.creation_evidence)(r.local_change_sequence)(r.journal_id)(r.observed_usn);
  c(r.current_size)(r.snapshot_checksum);
  return c.finish(std::move(r));
}

std::expected<std::optional<ReplacementSuccessorEcho>, StoreError> find_replacement_successor_update_echo(
    StateStore& store, const RootKey& root_key, const LocalObjectId& successor, const SuccessorEchoKey& echo,
    bool superseded_snapshot_counts) {
  const std::string_view statement = superseded_snapshot_counts
                                         ? echo_proof_sql::replacement_successor_update_echo_superseded
                                         : echo_proof_sql::replacement_successor_update_echo;
  auto row = sql::optional_row(store.connection().query_single_row(
      statement,
      {root_key.view(), sql::blob(successor.bytes()), echo.operation_id, echo.item_id, echo.sequence,
       echo.echo_revision},
      &read_replacement_successor_echo, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
