#include "store/roots/conflicted_delete_echo.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace echo_proof_sql {
// The echo E and its hand-off; the delete entry planned for E; the object's
// pre-deletion facts; the item as the remote tree and runtime state hold it.
// The object's key must be linked once, and only to this item.
const std::string_view conflicted_delete_echo =
    "SELECT handoff.mutation_operation_id,echo.local_object_id,echo.sequence,facts.deletion_sequence,"
    "facts.preterminal_lifecycle,facts.preterminal_dirty_state,facts.preterminal_identity_generation,"
    "facts.preterminal_linked_item_id,facts.preterminal_linked_scope_id,facts.preterminal_base_revision,"
    "facts.preterminal_base_content_version,facts.preterminal_base_fingerprint,facts.preterminal_placement,"
    "facts.preterminal_reservation_digest,facts.preterminal_facts_digest"
    " FROM mutation_echo_expectations AS echo"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key"
    " AND handoff.source_operation_id=echo.operation_id"
    " JOIN operation_tasks AS source ON source.root_key=echo.root_key AND source.operation_id=echo.operation_id"
    " JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=echo.root_key"
    " AND entry.local_object_id=echo.local_object_id AND entry.sequence=echo.sequence"
    " AND entry.planned_operation_id=echo.operation_id"
    " JOIN local_terminal_deletion_facts AS facts ON facts.root_key=object.root_key"
    " AND facts.local_object_id=object.local_object_id"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=echo.root_key AND runtime.item_id=?2"
    " JOIN sync_tree_items AS tree ON tree.root_key=runtime.root_key AND tree.item_id=runtime.item_id"
    " JOIN root_authority_state AS authority ON authority.root_key=echo.root_key"
    " AND authority.active_authority_generation=echo.authority_generation"
    " WHERE echo.root_key=?1 AND echo.expected_mutation_kind='delete' AND echo.expected_item_id=?2"
    " AND echo.expected_revision>0 AND echo.echo_state='conflicted' AND echo.authoritative_echo_revision=?4"
    " AND echo.sequence=?7"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS target WHERE target.root_key=handoff.root_key"
    " AND target.operation_id=handoff.mutation_operation_id AND target.state='blocked'"
    " AND target.failure_category='reconcile_mutation')"
    " AND entry.kind='deleted' AND entry.status='blocked'"
    " AND object.lifecycle='missing' AND object.dirty_state='delete_pending'"
    " AND object.local_change_sequence=echo.sequence AND object.linked_item_id=echo.expected_item_id"
    " AND object.linked_scope_id=?5"
    " AND facts.deletion_sequence=echo.sequence AND facts.preterminal_clean=1"
    " AND facts.preterminal_lifecycle='present' AND facts.preterminal_dirty_state='clean'"
    " AND facts.preterminal_identity_generation=object.platform_identity_generation"
    " AND facts.preterminal_linked_item_id=echo.expected_item_id"
    " AND facts.preterminal_linked_scope_id=object.linked_scope_id"
    " AND facts.preterminal_placement=entry.before_placement"
    " AND runtime.scope_id=?5 AND runtime.conflict_state='blocked_preserving_original'"
    " AND runtime.local_change_sequence=echo.sequence AND runtime.pending_remote_action='tombstone'"
    " AND tree.scope_id=?5 AND tree.parent_item_id=json_extract(?3,'$.parent_item_id') AND tree.name=?6"
    " AND tree.revision=?4"
    " AND (SELECT COUNT(*) FROM platform_item_links AS link WHERE link.root_key=echo.root_key"
    " AND link.item_id=echo.expected_item_id AND link.scope_id=object.linked_scope_id"
    " AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation)=1"
    " AND (SELECT COUNT(*) FROM platform_item_links AS link WHERE link.root_key=echo.root_key"
    " AND link.platform_local_identity=object.platform_key)=1"
    // Two delete echoes of one item at one sequence cannot both be proven;
    // the first by key keeps the answer independent of the plan.
    " ORDER BY echo.operation_id LIMIT 1";
}  // namespace echo_proof_sql

sql::Result<ConflictedDeleteEcho> read_conflicted_delete_echo(const sql::Row& row) {
  ConflictedDeleteEcho r;
  sql::RowColumns c(row);
  c(r.mutation_operation_id)(r.local_object_id)(r.sequence)(r.deletion_sequence)(r.preterminal_lifecycle);
  c(r.preterminal_dirty_state)(r.preterminal_identity_generation)(r.preterminal_linked_item_id);
  c(r.preterminal_linked_scope_id)(r.preterminal_base_revision)(r.preterminal_base_content_version);
  c(r.preterminal_base_fingerprint)(r.preterminal_placement)(r.preterminal_reservation_digest);
  c(r.preterminal_facts_digest);
  return c.finish(std::move(r));
}

std::expected<std::optional<ConflictedDeleteEcho>, StoreError> find_conflicted_delete_echo(
    StateStore& store, const RootKey& root_key, const ConflictedDeleteItem& item) {
  auto row = sql::optional_row(store.connection().query_single_row(
      echo_proof_sql::conflicted_delete_echo,
      {root_key.view(), item.item_id, item.parent_json, item.revision, item.scope_id, item.name, item.sequence},
      &read_conflicted_delete_echo, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
