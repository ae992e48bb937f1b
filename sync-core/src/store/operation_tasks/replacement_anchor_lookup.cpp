#include "store/operation_tasks/replacement_anchor_lookup.h"

#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 platform key, ?3 accounted members, ?4 replacement
// predecessors, ?5 superseded uploads, ?6 echo-ready predecessors, ?7 the
// only anchor allowed (NULL for any), ?8 the current plan's upload (or NULL).
// Each lineage step keeps to one save of one base: same item, scope,
// placement, base and journal, an older sequence and a USN not past the
// child's.
constexpr std::string_view anchor_exists_sql =
    "WITH RECURSIVE lineage(local_object_id,depth) AS ("
    "SELECT local_object_id,0 FROM local_objects WHERE root_key=?1 AND platform_key=?2 AND lifecycle='present'"
    " UNION ALL"
    " SELECT predecessor.local_object_id,lineage.depth+1 FROM lineage"
    " JOIN local_objects AS child ON child.root_key=?1 AND child.local_object_id=lineage.local_object_id"
    " JOIN local_replacement_lanes AS lane ON lane.root_key=?1 AND lane.new_local_object_id=child.local_object_id"
    " JOIN local_objects AS predecessor ON predecessor.root_key=?1"
    " AND predecessor.local_object_id=lane.old_local_object_id"
    " WHERE lineage.depth<16 AND predecessor.lifecycle='replaced' AND predecessor.kind='file'"
    " AND predecessor.local_change_sequence<child.local_change_sequence"
    " AND predecessor.linked_item_id IS child.linked_item_id AND predecessor.linked_scope_id IS child.linked_scope_id"
    " AND predecessor.current_placement=child.current_placement"
    " AND predecessor.base_remote_revision IS child.base_remote_revision"
    " AND predecessor.base_content_version IS child.base_content_version"
    " AND predecessor.base_content_size IS child.base_content_size"
    " AND predecessor.base_fingerprint IS child.base_fingerprint"
    " AND predecessor.journal_id=child.journal_id"
    " AND predecessor.observed_usn>0 AND predecessor.observed_usn<=child.observed_usn)"
    " SELECT EXISTS(SELECT 1 FROM lineage AS anchor_lineage"
    " JOIN local_objects AS anchor ON anchor.root_key=?1 AND anchor.local_object_id=anchor_lineage.local_object_id"
    " JOIN platform_item_links AS link ON link.root_key=?1 AND link.item_id=anchor.linked_item_id"
    " AND link.scope_id=anchor.linked_scope_id"
    " WHERE anchor_lineage.depth>0 AND link.link_state='present'"
    " AND (?7 IS NULL OR anchor.local_object_id=?7)"
    " AND ((anchor.dirty_state='clean' AND (anchor.observed_usn=link.last_validated_usn"
    " OR (anchor.observed_usn>=link.last_validated_usn"
    " AND lower(hex(anchor.local_object_id)) IN (SELECT value FROM json_each(?6)))))"
    " OR (anchor.dirty_state IN ('clean','dirty') AND anchor.observed_usn>=link.last_validated_usn"
    " AND (lower(hex(anchor.local_object_id)) IN (SELECT value FROM json_each(?3))"
    " OR lower(hex(anchor.local_object_id)) IN (SELECT value FROM json_each(?4)))))"
    " AND anchor.platform_key=link.platform_local_identity"
    " AND anchor.platform_identity_generation=link.identity_generation AND link.last_validated_usn>0"
    " AND NOT EXISTS(SELECT 1 FROM lineage AS successor_lineage"
    " JOIN local_objects AS successor ON successor.root_key=?1"
    " AND successor.local_object_id=successor_lineage.local_object_id"
    " WHERE successor_lineage.depth<anchor_lineage.depth"
    " AND lower(hex(successor.local_object_id)) NOT IN (SELECT value FROM json_each(?3))"
    " AND (successor.kind<>'file' OR successor.dirty_state<>'dirty'"
    " OR successor.linked_item_id IS NULL OR successor.linked_scope_id IS NULL"
    " OR successor.base_remote_revision IS NULL OR successor.base_content_version IS NULL"
    " OR successor.base_content_version<=0 OR successor.base_content_size IS NULL"
    " OR successor.base_fingerprint IS NULL"
    // The successor's latest observation is a matching content change,
    // seen by the watcher (or, under an anchor the caller listed, by the
    // initial scan after a watcher saw the edit further back).
    " OR NOT EXISTS(SELECT 1 FROM local_observation_journal AS journal"
    " WHERE journal.root_key=?1 AND journal.local_object_id=successor.local_object_id"
    " AND journal.sequence=successor.local_change_sequence AND journal.kind='content_modified'"
    " AND (journal.source='watcher_scan' OR (journal.source='initial_scan'"
    " AND lower(hex(anchor.local_object_id)) IN (SELECT value FROM json_each(?4))"
    " AND (anchor.dirty_state='clean' OR (anchor.dirty_state='dirty' AND successor_lineage.depth=0"
    " AND EXISTS(SELECT 1 FROM lineage watcher_lineage"
    " JOIN local_objects watcher ON watcher.root_key=?1 AND watcher.local_object_id=watcher_lineage.local_object_id"
    " JOIN local_observation_journal prior ON prior.root_key=watcher.root_key"
    " AND prior.local_object_id=watcher.local_object_id AND prior.sequence=watcher.local_change_sequence"
    " WHERE watcher_lineage.depth>0 AND watcher_lineage.depth<anchor_lineage.depth"
    " AND watcher.kind='file' AND watcher.lifecycle='replaced' AND watcher.dirty_state='dirty'"
    " AND prior.source='watcher_scan' AND prior.kind='content_modified' AND prior.status='settled'"
    " AND prior.planned_operation_id IS NULL AND prior.suppression_operation_id IS NULL)))))"
    " AND (journal.status IN ('pending','coalesced','settled')"
    " OR (successor_lineage.depth=0 AND ?8 IS NOT NULL AND journal.status='planned'"
    " AND journal.planned_operation_id IS NOT NULL))"
    " AND (journal.planned_operation_id IS NULL OR (successor_lineage.depth=0 AND EXISTS("
    "SELECT 1 FROM operation_dependencies own JOIN mutation_echo_expectations endpoint"
    " ON endpoint.root_key=own.root_key AND endpoint.operation_id=own.operation_id"
    " WHERE own.root_key=journal.root_key AND own.operation_id=?8"
    " AND own.depends_on_operation_id=journal.planned_operation_id"
    " AND endpoint.local_object_id=journal.local_object_id AND endpoint.sequence=journal.sequence)))"
    " AND journal.suppression_operation_id IS NULL"
    " AND journal.observed_platform_key=successor.platform_key"
    " AND journal.observed_generation=successor.platform_identity_generation"
    " AND journal.observed_creation_evidence=successor.creation_evidence"
    " AND journal.observed_size=successor.current_size"
    " AND journal.observed_modified_100ns=successor.current_modified_100ns"
    " AND journal.observed_journal_id=successor.journal_id AND journal.observed_usn=successor.observed_usn"
    " AND journal.after_placement=successor.current_placement)"
    // Work on the successor that the caller does not account for.
    " OR EXISTS(SELECT 1 FROM local_observation_journal AS journal"
    " WHERE journal.root_key=?1 AND journal.local_object_id=successor.local_object_id"
    " AND ((journal.planned_operation_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM operation_dependencies d"
    " WHERE d.root_key=journal.root_key AND d.depends_on_operation_id=journal.planned_operation_id"
    " AND (d.operation_id IN (SELECT value FROM json_each(?5))"
    " OR (successor_lineage.depth=0 AND d.operation_id=?8 AND journal.sequence=successor.local_change_sequence))))"
    " OR journal.suppression_operation_id IS NOT NULL OR journal.sequence>successor.local_change_sequence))"
    " OR EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot"
    " WHERE snapshot.root_key=?1 AND snapshot.local_object_id=successor.local_object_id"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations e WHERE e.root_key=snapshot.root_key"
    " AND e.local_object_id=snapshot.local_object_id AND e.sequence=snapshot.sequence"
    " AND (e.operation_id IN (SELECT value FROM json_each(?5)) OR (successor_lineage.depth=0 AND e.operation_id=?8))))"
    " OR EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo"
    " WHERE echo.root_key=?1 AND echo.local_object_id=successor.local_object_id"
    " AND echo.operation_id NOT IN (SELECT value FROM json_each(?5))"
    " AND NOT(successor_lineage.depth=0 AND echo.operation_id=COALESCE(?8,'')))"
    " OR EXISTS(SELECT 1 FROM preoperation_proposals AS proposal"
    " WHERE proposal.root_key=?1 AND proposal.local_object_id=successor.local_object_id)"
    " OR EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS obligation"
    " WHERE obligation.root_key=?1 AND obligation.new_local_object_id=successor.local_object_id))))";

}  // namespace

std::expected<bool, StoreError> replacement_lineage_anchor_exists(StateStore& store, const RootKey& root_key,
                                                                  const ReplacementAnchorQuery& q) {
  sql::Param anchor = sql::Null{};
  if (q.anchor) anchor = sql::blob(q.anchor->view());
  return ask_store_predicate(store, anchor_exists_sql,
                             {root_key.view(), sql::blob(q.platform_key.view()), q.accounted_members,
                              q.replacement_predecessors, q.superseded_uploads, q.echo_ready_predecessors, anchor,
                              q.upload_operation_id});
}

}  // namespace velmora::core
