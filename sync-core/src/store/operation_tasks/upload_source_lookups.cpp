#include "store/operation_tasks/upload_source_lookups.h"

#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/store_predicate.h"
#include "store/operation_tasks/promised_checksum_sql.h"

namespace velmora::core {

namespace {

// A replaced predecessor that is the same save of the same base as the object.
constexpr sql::ConstText predecessor_same_save =
    " AND predecessor.linked_item_id=object.linked_item_id AND predecessor.linked_scope_id=object.linked_scope_id"
    " AND predecessor.current_placement=object.current_placement"
    " AND predecessor.base_remote_revision=object.base_remote_revision"
    " AND predecessor.base_content_version=object.base_content_version"
    " AND predecessor.base_content_size=object.base_content_size"
    " AND predecessor.base_fingerprint=object.base_fingerprint";

// The replaced file the object took over, when the link still names it.
constexpr sql::ConstText link_on_replaced_predecessor =
    " OR EXISTS(SELECT 1 FROM local_replacement_lanes AS lane JOIN local_objects AS predecessor"
    " ON predecessor.root_key=lane.root_key AND predecessor.local_object_id=lane.old_local_object_id"
    " WHERE lane.root_key=object.root_key AND lane.new_local_object_id=object.local_object_id"
    " AND predecessor.lifecycle='replaced' AND predecessor.kind='file'"
    " AND predecessor.platform_key=link.platform_local_identity"
    " AND predecessor.platform_identity_generation=link.identity_generation"
    + predecessor_same_save +
    " AND predecessor.observed_usn>=link.last_validated_usn)";

// A file further back in the object's lineage whose superseded bind still
// names the link, its update echoed and reconciled, and every file between
// it and the object the same save of the same base.
constexpr sql::ConstText link_on_superseded_bind =
    " OR EXISTS(WITH RECURSIVE replacement_lineage(local_object_id, depth) AS ("
    "SELECT object.local_object_id, 0 UNION ALL"
    " SELECT lane.old_local_object_id, replacement_lineage.depth + 1 FROM local_replacement_lanes AS lane"
    " JOIN replacement_lineage ON lane.root_key=object.root_key"
    " AND lane.new_local_object_id=replacement_lineage.local_object_id WHERE replacement_lineage.depth < 16)"
    " SELECT 1 FROM replacement_lineage AS bound_lineage"
    " JOIN local_objects AS predecessor ON predecessor.root_key=object.root_key"
    " AND predecessor.local_object_id=bound_lineage.local_object_id"
    " JOIN local_replacement_bind_obligations AS obligation ON obligation.root_key=predecessor.root_key"
    " AND obligation.new_local_object_id=predecessor.local_object_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=obligation.root_key"
    " AND echo.operation_id=obligation.file_update_operation_id"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " WHERE bound_lineage.depth > 0 AND obligation.state='superseded'"
    " AND obligation.item_id=object.linked_item_id AND obligation.scope_id=object.linked_scope_id"
    " AND obligation.echo_revision=object.base_remote_revision"
    " AND obligation.old_platform_key=link.platform_local_identity"
    " AND obligation.old_identity_generation=link.identity_generation"
    " AND obligation.old_validated_usn=link.last_validated_usn"
    " AND obligation.new_platform_key=predecessor.platform_key"
    " AND obligation.new_identity_generation=predecessor.platform_identity_generation"
    " AND obligation.old_local_object_id=(SELECT lane.old_local_object_id FROM local_replacement_lanes AS lane"
    " WHERE lane.root_key=obligation.root_key AND lane.new_local_object_id=predecessor.local_object_id)"
    " AND predecessor.lifecycle='replaced' AND predecessor.kind='file'" + predecessor_same_save +
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=obligation.item_id"
    " AND echo.authority_generation=obligation.authority_generation AND echo.echo_state='echoed'"
    " AND echo.response_state='responded' AND echo.authoritative_echo_revision=obligation.echo_revision"
    " AND receipt.state='reconciled' AND receipt.authoritative_echo_revision=obligation.echo_revision"
    " AND receipt.content_version>0 AND snapshot.snapshot_state='stable'"
    " AND snapshot.platform_key=predecessor.platform_key AND snapshot.observed_usn=obligation.expected_usn"
    " AND snapshot.size=obligation.logical_size AND snapshot.checksum=obligation.fingerprint"
    " AND NOT EXISTS(SELECT 1 FROM replacement_lineage AS descendant_lineage"
    " JOIN local_objects AS descendant ON descendant.root_key=object.root_key"
    " AND descendant.local_object_id=descendant_lineage.local_object_id"
    " WHERE descendant_lineage.depth < bound_lineage.depth"
    " AND (descendant.kind<>'file' OR descendant.linked_item_id<>object.linked_item_id"
    " OR descendant.linked_scope_id<>object.linked_scope_id"
    " OR descendant.current_placement<>object.current_placement"
    " OR descendant.base_remote_revision<>object.base_remote_revision"
    " OR descendant.base_content_version<>object.base_content_version"
    " OR descendant.base_content_size<>object.base_content_size"
    " OR descendant.base_fingerprint<>object.base_fingerprint)))";

// Awaiting its echo (?12): the current change was observed, and the earlier
// update of this base was acknowledged and has not echoed yet.
constexpr sql::ConstText awaiting_echo_condition =
    " AND (?12=0 OR (link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND EXISTS(SELECT 1 FROM local_observation_journal AS current WHERE current.root_key=object.root_key"
    " AND current.local_object_id=object.local_object_id AND current.sequence=object.local_change_sequence"
    " AND current.kind='content_modified' AND current.source='watcher_scan'"
    " AND current.status IN ('pending','planned','coalesced') AND current.after_placement=object.current_placement"
    " AND current.suppression_key IS NULL AND current.suppression_operation_id IS NULL)"
    " AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN mutation_receipts AS receipt"
    " ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " WHERE echo.root_key=object.root_key AND echo.local_object_id=object.local_object_id"
    " AND echo.sequence<object.local_change_sequence AND echo.expected_mutation_kind='file_update'"
    " AND echo.expected_item_id=object.linked_item_id AND echo.expected_placement=object.current_placement"
    " AND echo.expected_revision=object.base_remote_revision"
    " AND echo.response_state='responded' AND echo.echo_state='pending' AND echo.authoritative_echo_revision IS NULL"
    " AND receipt.state='acknowledged' AND receipt.content_version>0 AND receipt.authoritative_echo_revision IS NULL"
    " AND snapshot.snapshot_state='stable' AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.size=echo.expected_size AND ";

// ?1 root, ?2 platform key, ?3 creation evidence, ?4 modification time, ?5
// size, ?6 journal id, ?7 USN, ?8-?10 stable parent key, creation time and
// kind, ?11 skip the link identity, ?12 awaiting echo, ?13 newer remote,
// ?14 newer remote without the content comparison.
constexpr auto content_change_plannable_text =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " AND tree.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id"
    " AND runtime.scope_id=tree.scope_id"
    " JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id"
    " AND link.scope_id=tree.scope_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3"
    " AND object.current_modified_100ns=?4 AND object.current_size=?5 AND object.journal_id=?6"
    " AND object.observed_usn=?7 AND object.kind='file' AND object.lifecycle='present'"
    " AND object.dirty_state=CASE WHEN ?12<>0 THEN 'awaiting_remote_echo' ELSE 'dirty' END"
    " AND object.linked_item_id IS NOT NULL AND object.linked_scope_id IS NOT NULL"
    " AND object.base_remote_revision>=0 AND object.base_content_version>0 AND object.base_content_size>=0"
    " AND object.base_fingerprint IS NOT NULL AND tree.tombstone=0"
    " AND (tree.revision=object.base_remote_revision OR ((?13 OR ?14) AND tree.revision>object.base_remote_revision))"
    " AND (?14 OR (tree.size=object.base_content_size AND tree.content_hash=object.base_fingerprint))"
    " AND runtime.remote_lifecycle='active' AND runtime.local_mutation_state IN ('clean','dirty')"
    " AND runtime.base_revision=object.base_remote_revision"
    " AND runtime.base_content_version=object.base_content_version"
    " AND runtime.base_content_fingerprint=object.base_fingerprint"
    " AND runtime.pending_remote_action='none' AND runtime.conflict_state='none'"
    " AND link.link_state='present' AND link.last_validated_usn>0 AND object.observed_usn>0"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS obligation"
    " WHERE obligation.root_key=object.root_key AND obligation.item_id=object.linked_item_id"
    " AND obligation.state IN ('pending','blocked'))"
    " AND (?11<>0 OR (link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND link.last_validated_usn<=object.observed_usn)" +
    link_on_replaced_predecessor + link_on_superseded_bind +
    sql::ConstText(")"
                   " AND json_extract(object.current_placement,'$.stable_parent.platform_key')=?8"
                   " AND json_extract(object.current_placement,'$.stable_parent.creation_100ns')=?9"
                   " AND json_extract(object.current_placement,'$.stable_parent.kind')=?10") +
    awaiting_echo_condition + promised_checksum_head + "snapshot" + promised_checksum_tail + sql::ConstText("))))");
constexpr std::string_view content_change_plannable_sql = content_change_plannable_text;

}  // namespace

std::expected<bool, StoreError> linked_file_content_change_plannable(StateStore& store, const RootKey& root_key,
                                                                     const LinkedContentChangeQuery& q) {
  const auto flag = [](bool b) { return std::int64_t{b ? 1 : 0}; };
  return ask_store_predicate(
      store, content_change_plannable_sql,
      {root_key.view(), sql::blob(q.platform_key.view()), q.creation_evidence, q.modified_100ns, q.size,
       sql::blob(q.journal_id), q.observed_usn, q.parent_platform_key, q.parent_creation_100ns, q.parent_kind,
       flag(q.skip_link_identity), flag(q.awaiting_remote_echo), flag(q.allow_newer_remote),
       flag(q.allow_newer_remote_any_content)});
}

}  // namespace velmora::core
