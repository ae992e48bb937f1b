#include "store/operation_store/namespace_handoff_source_row.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 mutation operation, ?3 authority generation, ?4 current object
// (1/0). A delete takes its journal id and USN from the platform's
// acknowledgement just before it; an undo keeps the name and USN the user
// sees now.
constexpr std::string_view handoff_source_sql =
    "SELECT h.source_operation_id, s.source_event_ids, s.payload, e.authority_generation, e.local_object_id, "
    "e.sequence, e.expected_item_id, e.expected_parent_item_id, e.expected_revision, e.expected_mutation_kind, "
    "j.kind, o.lifecycle, o.dirty_state, j.before_placement, "
    "CASE WHEN e.expected_mutation_kind='delete' THEN prior.observed_journal_id ELSE j.observed_journal_id END, "
    "CASE WHEN e.expected_mutation_kind='delete' THEN prior.observed_usn WHEN ?4 THEN o.observed_usn "
    "ELSE j.observed_usn END, "
    "o.platform_identity_generation, o.linked_item_id, o.linked_scope_id, t.revision, t.scope_id, t.parent_item_id, "
    "l.link_token, l.identity_generation, l.platform_local_identity IS o.platform_key, l.last_validated_usn, "
    "r.placeholder_presence, r.content_presence, r.local_mutation_state, r.conflict_state, "
    "CASE WHEN e.expected_mutation_kind='delete' THEN d.preterminal_facts_digest END "
    "FROM mutation_echo_handoffs AS h "
    "JOIN operation_tasks AS s ON s.root_key=h.root_key AND s.operation_id=h.source_operation_id "
    "JOIN mutation_echo_expectations AS e ON e.root_key=h.root_key AND e.operation_id=h.source_operation_id "
    "JOIN local_observation_journal AS j ON j.root_key=e.root_key AND j.local_object_id=e.local_object_id "
    "AND j.sequence=e.sequence AND j.planned_operation_id=h.source_operation_id "
    "JOIN local_objects AS o ON o.root_key=e.root_key AND o.local_object_id=e.local_object_id "
    "JOIN sync_tree_items AS t ON t.root_key=o.root_key AND t.item_id=o.linked_item_id "
    "JOIN item_runtime_states AS r ON r.root_key=t.root_key AND r.item_id=t.item_id "
    "JOIN platform_item_links AS l ON l.root_key=t.root_key AND l.item_id=t.item_id "
    "LEFT JOIN local_observation_journal AS prior ON e.expected_mutation_kind='delete' "
    "AND prior.root_key=j.root_key AND prior.local_object_id=j.local_object_id AND prior.sequence=j.sequence-1 "
    "LEFT JOIN local_terminal_deletion_facts AS d ON e.expected_mutation_kind='delete' "
    "AND d.root_key=o.root_key AND d.local_object_id=o.local_object_id "
    "WHERE h.root_key=?1 AND h.mutation_operation_id=?2 AND e.authority_generation=?3 "
    "AND e.expected_mutation_kind IN ('rename','move','delete') AND e.response_state='pending' "
    "AND e.scan_state='pending' AND e.echo_state='pending' AND e.authoritative_echo_revision IS NULL "
    "AND j.kind IN ('renamed','moved','deleted') AND j.before_placement IS NOT NULL "
    "AND (e.expected_mutation_kind<>'delete' OR (d.deletion_sequence=e.sequence AND d.preterminal_clean=1 "
    "AND d.preterminal_lifecycle='present' AND d.preterminal_dirty_state='clean' "
    "AND d.preterminal_identity_generation=o.platform_identity_generation "
    "AND d.preterminal_linked_item_id=e.expected_item_id AND d.preterminal_linked_scope_id=o.linked_scope_id "
    "AND d.preterminal_placement=j.before_placement AND prior.kind='platform_acknowledgement' "
    "AND prior.observed_platform_key=o.platform_key AND prior.observed_generation=o.platform_identity_generation "
    "AND prior.observed_creation_evidence=o.creation_evidence AND prior.observed_journal_id IS NOT NULL "
    "AND prior.observed_usn>0)) "
    "AND o.local_change_sequence=e.sequence AND o.linked_item_id=e.expected_item_id "
    "AND o.linked_scope_id=t.scope_id "
    "AND o.journal_id=(CASE WHEN e.expected_mutation_kind='delete' THEN prior.observed_journal_id "
    "ELSE j.observed_journal_id END) "
    "AND (?4 OR o.observed_usn=j.observed_usn) "
    "AND t.tombstone=0 AND t.revision=e.expected_revision AND r.applied_revision=e.expected_revision "
    "AND r.placeholder_presence='present' AND r.content_presence='online_only' AND r.local_mutation_state='clean' "
    "AND r.conflict_state='none' "
    "AND l.link_state='present' AND l.identity_generation=o.platform_identity_generation "
    "AND l.platform_local_identity=o.platform_key "
    "AND l.last_validated_usn=(CASE WHEN e.expected_mutation_kind='delete' THEN prior.observed_usn "
    "ELSE o.observed_usn END) "
    "AND EXISTS(SELECT 1 FROM namespace_reservations AS n WHERE n.root_key=t.root_key AND n.scope_id=t.scope_id "
    "AND n.parent_identity=t.parent_item_id AND n.collision_key=json_extract(j.before_placement,'$.collision_key') "
    "AND n.reservation_owner_kind='item' AND n.reservation_owner_id=t.item_id "
    "AND n.selected_name=json_extract(CASE WHEN ?4 THEN o.current_placement ELSE j.before_placement END,"
    "'$.component')) "
    "LIMIT 1";

}  // namespace

sql::Result<NamespaceHandoffSourceRow> map_namespace_handoff_source_row(const sql::Row& row) {
  NamespaceHandoffSourceRow s;
  sql::RowColumns c(row);
  c(s.source_operation_id)(s.source_event_ids)(s.source_payload)(s.authority_generation)(s.local_object_id);
  c(s.sequence)(s.expected_item_id)(s.expected_parent_item_id)(s.expected_revision)(s.expected_mutation_kind);
  c(s.journal_kind)(s.object_lifecycle)(s.object_dirty_state)(s.before_placement)(s.observed_journal_id);
  c(s.observed_usn)(s.platform_identity_generation)(s.linked_item_id)(s.linked_scope_id)(s.tree_revision);
  c(s.tree_scope_id)(s.tree_parent_item_id)(s.link_token)(s.link_identity_generation)(s.link_identity_matches);
  c(s.link_last_validated_usn)(s.placeholder_presence)(s.content_presence)(s.local_mutation_state);
  c(s.conflict_state)(s.preterminal_facts_digest);
  return c.finish(std::move(s));
}

sql::Result<std::optional<NamespaceHandoffSourceRow>> load_namespace_handoff_source_row(
    sql::Connection& conn, const RootKey& root_key, std::string_view mutation_operation_id,
    std::int64_t authority_generation, bool current_object) {
  return sql::optional_row(conn.query_single_row(
      handoff_source_sql, {root_key.view(), mutation_operation_id, authority_generation, current_object},
      map_namespace_handoff_source_row));
}

}  // namespace velmora::core
