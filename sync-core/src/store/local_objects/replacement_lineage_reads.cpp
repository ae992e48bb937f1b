#include "store/local_objects/replacement_lineage_reads.h"

#include <utility>

#include "model/json/codec.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

using sql::ConstText;

// ---- The linked predecessor ------------------------------------------------

// The link, place, journal and base `child` shares with `anchor`.
constexpr ConstText same_link_place_and_base =
    "child.linked_item_id IS anchor.linked_item_id AND child.linked_scope_id IS anchor.linked_scope_id "
    "AND child.current_placement=anchor.current_placement AND child.journal_id IS anchor.journal_id "
    "AND child.base_remote_revision IS anchor.base_remote_revision "
    "AND child.base_content_version IS anchor.base_content_version "
    "AND child.base_content_size IS anchor.base_content_size AND child.base_fingerprint IS anchor.base_fingerprint ";

// An incarnation nobody has acted on: its last edit settled without a plan
// and nothing hangs from any of its events.
constexpr auto quiet_incarnation =
    "(child.kind='file' AND child.lifecycle='replaced' AND child.dirty_state='dirty' AND " +
    same_link_place_and_base +
    "AND EXISTS(SELECT 1 FROM local_observation_journal AS last WHERE last.root_key=child.root_key "
    "AND last.local_object_id=child.local_object_id AND last.event_id=child.last_event_id "
    "AND last.sequence=child.local_change_sequence AND last.status='settled' AND last.kind='content_modified' "
    "AND last.source='watcher_scan' AND last.planned_operation_id IS NULL AND last.suppression_key IS NULL "
    "AND last.suppression_operation_id IS NULL AND last.observed_platform_key=child.platform_key "
    "AND last.observed_generation=child.platform_identity_generation "
    "AND last.observed_creation_evidence=child.creation_evidence AND last.observed_journal_id IS child.journal_id "
    "AND last.observed_usn IS child.observed_usn AND last.observed_usn>0 AND last.observed_size=child.current_size "
    "AND last.observed_modified_100ns=child.current_modified_100ns "
    "AND last.after_placement=child.current_placement) "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS busy WHERE busy.root_key=child.root_key "
    "AND busy.local_object_id=child.local_object_id AND (busy.status IN ('planned','suppressed') "
    "OR busy.planned_operation_id IS NOT NULL OR busy.sequence>child.local_change_sequence)) "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS lister JOIN json_each(lister.source_event_ids) AS listed "
    "JOIN local_observation_journal AS entry ON entry.root_key=lister.root_key AND entry.event_id=listed.value "
    "WHERE lister.root_key=child.root_key AND entry.local_object_id=child.local_object_id) "
    "AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS s WHERE s.root_key=child.root_key "
    "AND s.local_object_id=child.local_object_id) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS e WHERE e.root_key=child.root_key "
    "AND e.local_object_id=child.local_object_id) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS p WHERE p.root_key=child.root_key "
    "AND p.local_object_id=child.local_object_id) "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS b WHERE b.root_key=child.root_key "
    "AND (b.old_local_object_id=child.local_object_id OR b.new_local_object_id=child.local_object_id)) "
    "AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS t WHERE t.root_key=child.root_key "
    "AND (t.old_local_object_id=child.local_object_id OR t.new_local_object_id=child.local_object_id) "
    "AND t.terminal_scan_id IS NOT NULL))";

// The lineage of ?2 through priors that are the same file saved again: a
// replaced file of another key at the same link, place, journal and base,
// seen earlier. Each step past the first needs its child quiet or consumed.
constexpr auto anchor_lineage =
    "WITH RECURSIVE chain(id,depth) AS (SELECT ?2,0 UNION ALL "
    "SELECT prior.local_object_id,chain.depth+1 FROM chain "
    "JOIN local_replacement_lanes AS lane ON lane.root_key=?1 AND lane.new_local_object_id=chain.id "
    "JOIN local_objects AS child ON child.root_key=?1 AND child.local_object_id=chain.id "
    "JOIN local_objects AS prior ON prior.root_key=?1 AND prior.local_object_id=lane.old_local_object_id "
    "JOIN local_objects AS anchor ON anchor.root_key=?1 AND anchor.local_object_id=?2 "
    "WHERE chain.depth<16 AND prior.kind='file' AND prior.lifecycle='replaced' "
    "AND prior.platform_key<>child.platform_key AND prior.local_change_sequence<child.local_change_sequence "
    "AND prior.linked_item_id IS child.linked_item_id AND prior.linked_scope_id IS child.linked_scope_id "
    "AND prior.current_placement=child.current_placement AND prior.journal_id IS child.journal_id "
    "AND prior.base_remote_revision IS child.base_remote_revision "
    "AND prior.base_content_version IS child.base_content_version "
    "AND prior.base_content_size IS child.base_content_size AND prior.base_fingerprint IS child.base_fingerprint "
    "AND prior.observed_usn>0 AND prior.observed_usn<child.observed_usn "
    "AND (chain.depth=0 OR " + quiet_incarnation +
    " OR lower(hex(child.local_object_id)) IN (SELECT value FROM json_each(?6)))) ";

// U is C's pending file-update echo at C's sequence, planned by the one
// update plan that lists exactly C's planned edits, and nothing of U has
// gone out yet.
constexpr ConstText lineage_plan_member = "json_extract(plan.payload,'$.payload.LocalMutationPlanV1.";
constexpr auto own_upload_planned =
    "EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "JOIN sync_tree_items AS item ON item.root_key=echo.root_key AND item.item_id=current.linked_item_id "
    "AND item.scope_id=current.linked_scope_id "
    "JOIN local_observation_journal AS tail ON tail.root_key=echo.root_key "
    "AND tail.event_id=current.last_event_id "
    "JOIN operation_tasks AS plan ON plan.root_key=echo.root_key AND plan.operation_id=tail.planned_operation_id "
    "JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?3 AND echo.local_object_id=current.local_object_id "
    "AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file' "
    "AND echo.sequence=current.local_change_sequence AND echo.expected_revision=item.revision "
    "AND echo.expected_item_id=current.linked_item_id AND echo.expected_parent_item_id=item.parent_item_id "
    "AND echo.expected_placement=current.current_placement "
    "AND echo.authority_generation=authority.active_authority_generation AND echo.response_state='pending' "
    "AND echo.scan_state='pending' AND echo.echo_state='pending' AND echo.authoritative_echo_revision IS NULL "
    "AND tail.status='planned' AND plan.intent='reconcile_local_observation' "
    "AND EXISTS(SELECT 1 FROM operation_dependencies AS d WHERE d.root_key=upload.root_key "
    "AND d.operation_id=upload.operation_id AND d.depends_on_operation_id=plan.operation_id) "
    "AND json_valid(plan.source_event_ids) AND json_type(plan.source_event_ids)='array' "
    "AND json_array_length(plan.source_event_ids) BETWEEN 1 AND ?4 AND length(plan.source_event_ids)<=?5 "
    "AND (SELECT COUNT(DISTINCT value) FROM json_each(plan.source_event_ids) WHERE type='text')"
    "=json_array_length(plan.source_event_ids) "
    "AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS listed WHERE listed.value=tail.event_id) "
    "AND " + lineage_plan_member + "draft_intent')='update_content' "
    "AND " + lineage_plan_member + "identity_generation')=current.platform_identity_generation "
    "AND json_type(plan.payload,'$.payload.LocalMutationPlanV1.first_sequence')='integer' "
    "AND " + lineage_plan_member + "first_sequence')>0 "
    "AND " + lineage_plan_member + "terminal_sequence')=current.local_change_sequence "
    "AND " + lineage_plan_member + "source_authority_generation')=authority.active_authority_generation "
    "AND " + lineage_plan_member + "base.revision')=current.base_remote_revision "
    "AND " + lineage_plan_member + "base.content_version')=current.base_content_version "
    "AND " + lineage_plan_member + "base.fingerprint')=current.base_fingerprint "
    "AND (SELECT COUNT(*) FROM local_observation_journal AS p WHERE p.root_key=plan.root_key "
    "AND p.planned_operation_id=plan.operation_id)=json_array_length(plan.source_event_ids) "
    "AND (SELECT MIN(p.sequence) FROM local_observation_journal AS p WHERE p.root_key=plan.root_key "
    "AND p.planned_operation_id=plan.operation_id)=" + lineage_plan_member + "first_sequence') "
    "AND (SELECT MAX(p.sequence) FROM local_observation_journal AS p WHERE p.root_key=plan.root_key "
    "AND p.planned_operation_id=plan.operation_id)=current.local_change_sequence "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS p WHERE p.root_key=plan.root_key "
    "AND p.planned_operation_id=plan.operation_id AND NOT (p.status='planned' "
    "AND p.kind IN ('content_modified','metadata_modified') AND p.local_object_id=current.local_object_id "
    "AND p.source IN ('watcher_scan','initial_scan') AND p.suppression_key IS NULL "
    "AND p.suppression_operation_id IS NULL AND p.observed_platform_key=current.platform_key "
    "AND p.observed_generation=current.platform_identity_generation "
    "AND p.observed_creation_evidence=current.creation_evidence AND p.observed_journal_id IS current.journal_id "
    "AND p.observed_usn>0 "
    "AND p.observed_usn<=tail.observed_usn AND p.after_placement=current.current_placement "
    "AND (p.before_placement IS NULL OR p.before_placement=current.current_placement) "
    "AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS listed WHERE listed.value=p.event_id))) "
    "AND upload.intent='upload_content' AND upload.expected_revision=item.revision "
    "AND upload.source_event_ids=json_array(tail.event_id) "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS d WHERE d.root_key=upload.root_key "
    "AND d.operation_id=upload.operation_id)=1 "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS r WHERE r.root_key=upload.root_key "
    "AND r.operation_id=upload.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS c WHERE c.root_key=upload.root_key "
    "AND c.operation_id=upload.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM native_echo_acknowledgements AS a WHERE a.root_key=upload.root_key "
    "AND a.operation_id=upload.operation_id))";

// At most one object holds a platform key at a generation, so at most one
// predecessor holds the link; the order only makes that sure.
constexpr auto predecessor_text =
    anchor_lineage +
    "SELECT old.local_object_id FROM chain "
    "JOIN local_replacement_lanes AS lane ON lane.root_key=?1 AND lane.old_local_object_id=chain.id "
    "JOIN local_objects AS old ON old.root_key=?1 AND old.local_object_id=chain.id "
    "JOIN local_objects AS current ON current.root_key=?1 AND current.local_object_id=?2 "
    "JOIN platform_item_links AS link ON link.root_key=?1 AND link.item_id=current.linked_item_id "
    "JOIN local_observation_journal AS last ON last.root_key=?1 AND last.local_object_id=current.local_object_id "
    "AND last.event_id=current.last_event_id AND last.sequence=current.local_change_sequence "
    "WHERE chain.depth>0 AND link.scope_id=old.linked_scope_id AND link.link_state='present' "
    "AND link.platform_local_identity=old.platform_key "
    "AND link.identity_generation=old.platform_identity_generation "
    "AND old.kind='file' AND old.lifecycle='replaced' AND old.dirty_state IN ('clean','dirty') "
    "AND old.linked_item_id IS current.linked_item_id AND old.linked_scope_id IS current.linked_scope_id "
    "AND old.current_placement=current.current_placement AND old.journal_id IS current.journal_id "
    "AND old.base_remote_revision IS current.base_remote_revision "
    "AND old.base_content_version IS current.base_content_version "
    "AND old.base_content_size IS current.base_content_size AND old.base_fingerprint IS current.base_fingerprint "
    "AND old.platform_key<>current.platform_key AND old.observed_usn<current.observed_usn "
    "AND current.kind='file' AND current.lifecycle='present' AND current.dirty_state='dirty' "
    "AND current.platform_identity_generation=(SELECT MAX(g.platform_identity_generation) FROM local_objects AS g "
    "WHERE g.root_key=?1 AND g.platform_key=current.platform_key) "
    "AND last.kind='content_modified' AND last.source='watcher_scan' "
    "AND last.status IN ('pending','coalesced','planned') AND last.suppression_key IS NULL "
    "AND last.suppression_operation_id IS NULL AND last.observed_platform_key=current.platform_key "
    "AND last.observed_generation=current.platform_identity_generation "
    "AND last.observed_creation_evidence=current.creation_evidence "
    "AND last.observed_journal_id IS current.journal_id AND last.observed_usn IS current.observed_usn "
    "AND last.observed_size=current.current_size AND last.observed_modified_100ns=current.current_modified_100ns "
    "AND last.after_placement=current.current_placement "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS p WHERE p.root_key=?1 "
    "AND p.local_object_id=current.local_object_id AND p.completion_state='pending') "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS e WHERE e.root_key=?1 "
    "AND e.local_object_id=current.local_object_id AND e.operation_id IS NOT ?3) "
    "AND (?3 IS NULL OR " + own_upload_planned + ") ORDER BY old.local_object_id LIMIT 1";

// ---- Open entries a replacement would absorb -------------------------------

// A planned entry of an object whose creation echo already carries it: the
// file-create echo at a stable snapshot of the object, planned from the same
// file as the entry saw it, after a 'created' entry of that plan. The flag
// parameter leads, so the predicate is off unless it is 1.
constexpr auto file_create_echo_covers(const auto& flag) {
  return flag +
         "=1 AND journal.kind IN ('created','metadata_modified','content_modified') AND journal.status='planned'"
         " AND journal.suppression_key IS NULL AND journal.suppression_operation_id IS NULL"
         " AND EXISTS(SELECT 1 FROM stable_content_snapshots AS s JOIN mutation_echo_expectations AS e"
         " ON e.root_key=s.root_key AND e.local_object_id=s.local_object_id AND e.sequence=s.sequence"
         " JOIN local_observation_journal AS settled ON settled.root_key=s.root_key"
         " AND settled.local_object_id=s.local_object_id AND settled.sequence=s.sequence"
         " AND settled.planned_operation_id=e.operation_id"
         " WHERE s.root_key=journal.root_key AND s.local_object_id=journal.local_object_id"
         " AND e.expected_mutation_kind='file_create' AND e.sequence>journal.sequence"
         " AND e.operation_id=journal.planned_operation_id AND settled.status='settled'"
         " AND settled.kind IN ('metadata_modified','content_modified')"
         " AND journal.observed_platform_key=s.platform_key AND journal.observed_generation=s.platform_identity_generation"
         " AND journal.observed_creation_evidence=s.creation_evidence AND journal.observed_journal_id IS s.journal_id"
         " AND journal.observed_size=s.size AND journal.observed_modified_100ns=s.modified_100ns"
         " AND journal.observed_usn>0 AND journal.observed_usn<=s.observed_usn"
         " AND journal.after_placement=settled.after_placement"
         " AND EXISTS(SELECT 1 FROM local_observation_journal AS created WHERE created.root_key=s.root_key"
         " AND created.local_object_id=s.local_object_id AND created.kind='created'"
         " AND created.planned_operation_id=e.operation_id AND created.suppression_key IS NULL"
         " AND created.suppression_operation_id IS NULL AND created.sequence<=journal.sequence"
         " AND created.observed_platform_key=s.platform_key AND created.observed_generation=s.platform_identity_generation"
         " AND created.observed_creation_evidence=s.creation_evidence AND created.observed_journal_id IS s.journal_id"
         " AND created.observed_size=s.size AND created.observed_modified_100ns=s.modified_100ns"
         " AND created.observed_usn>0 AND created.observed_usn<=journal.observed_usn"
         " AND created.after_placement=settled.after_placement)"
         " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS earlier WHERE earlier.root_key=s.root_key"
         " AND earlier.local_object_id=s.local_object_id AND earlier.planned_operation_id=e.operation_id"
         " AND earlier.sequence<journal.sequence AND earlier.observed_usn>journal.observed_usn))";
}

constexpr ConstText covered_upload = "json_extract(upload.payload,'$.payload.UploadContent.";

// The earlier uploads of the lineage of ?2 that still wait with their plan
// intact (blocked for a reconciliation, or waiting to retry) and whose base
// the tree still carries or a basis echo proves. `bound` is the sequence
// bound's parameter. Each step records the ids it went through, so a lane
// cycle ends instead of looping up to the depth bound.
constexpr auto lineage_upload_coverage(const auto& bound) {
  return "WITH RECURSIVE lineage(id,depth,seen) AS (SELECT ?2,0,','||hex(?2)||',' UNION ALL"
         " SELECT lane.old_local_object_id,lineage.depth+1,lineage.seen||hex(lane.old_local_object_id)||','"
         " FROM lineage JOIN local_replacement_lanes AS lane ON lane.root_key=?1 AND lane.new_local_object_id=lineage.id"
         " JOIN local_objects AS child ON child.root_key=?1 AND child.local_object_id=lineage.id"
         " JOIN local_objects AS prior ON prior.root_key=?1 AND prior.local_object_id=lane.old_local_object_id"
         " WHERE lineage.depth<16 AND instr(lineage.seen,','||hex(lane.old_local_object_id)||',')=0"
         " AND prior.kind='file' AND prior.lifecycle='replaced' AND prior.local_change_sequence<child.local_change_sequence"
         " AND prior.linked_item_id=child.linked_item_id AND prior.linked_scope_id=child.linked_scope_id"
         " AND prior.current_placement=child.current_placement AND prior.journal_id=child.journal_id)"
         " SELECT echo.operation_id AS old_operation_id,plan.operation_id AS source_plan_id,upload.payload AS upload_payload"
         " FROM lineage JOIN local_objects AS current ON current.root_key=?1 AND current.local_object_id=?2"
         " JOIN local_objects AS member ON member.root_key=?1 AND member.local_object_id=lineage.id"
         " JOIN mutation_echo_expectations AS echo ON echo.root_key=?1 AND echo.local_object_id=member.local_object_id"
         " JOIN sync_tree_items AS tree ON tree.root_key=?1 AND tree.item_id=current.linked_item_id"
         " AND tree.scope_id=current.linked_scope_id"
         " JOIN sync_scopes AS scope ON scope.root_key=?1 AND scope.scope_id=tree.scope_id"
         " JOIN item_runtime_states AS state ON state.root_key=?1 AND state.item_id=tree.item_id"
         " JOIN root_authority_state AS authority ON authority.root_key=?1"
         " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=?1"
         " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
         " JOIN local_observation_journal AS entry ON entry.root_key=?1"
         " AND entry.local_object_id=snapshot.local_object_id AND entry.sequence=snapshot.sequence"
         " JOIN operation_tasks AS plan ON plan.root_key=?1 AND plan.operation_id=entry.planned_operation_id"
         " JOIN operation_tasks AS upload ON upload.root_key=?1 AND upload.operation_id=echo.operation_id"
         " JOIN operation_attempts AS attempt ON attempt.root_key=?1 AND attempt.operation_id=echo.operation_id"
         " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
         " WHERE latest.root_key=?1 AND latest.operation_id=echo.operation_id)"
         " WHERE current.kind='file' AND current.lifecycle IN ('present','replaced')"
         " AND current.base_remote_revision>=0 AND current.base_content_version>0 AND current.base_content_size>=0"
         " AND current.base_fingerprint IS NOT NULL"
         " AND member.linked_item_id=current.linked_item_id AND member.linked_scope_id=current.linked_scope_id"
         " AND member.current_placement=current.current_placement"
         " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file'"
         " AND (echo.sequence<" + bound + " OR (echo.sequence=" + bound +
         " AND echo.expected_revision<tree.revision"
         " AND json_type(upload.payload,'$.payload.UploadContent.newer_save_predecessor')='text'))"
         " AND echo.expected_item_id=current.linked_item_id AND echo.expected_placement=current.current_placement"
         " AND echo.expected_parent_item_id IS tree.parent_item_id"
         " AND echo.authority_generation=authority.active_authority_generation"
         " AND echo.response_state='pending' AND echo.scan_state='pending'"
         " AND echo.expected_revision BETWEEN current.base_remote_revision AND tree.revision"
         " AND EXISTS(SELECT 1 FROM operation_dependencies AS dependency WHERE dependency.root_key=?1"
         " AND dependency.operation_id=echo.operation_id AND dependency.depends_on_operation_id=plan.operation_id)"
         " AND plan.intent='reconcile_local_observation' AND plan.executor_family='metadata'"
         " AND " + lineage_plan_member + "draft_intent')='update_content'"
         " AND " + lineage_plan_member + "object_kind')='file'"
         " AND " + lineage_plan_member + "lane.stable_item_id')=echo.expected_item_id"
         " AND " + lineage_plan_member + "terminal_sequence')=echo.sequence"
         " AND " + lineage_plan_member + "identity_generation')=snapshot.platform_identity_generation"
         " AND " + lineage_plan_member + "source_authority_generation')=echo.authority_generation"
         " AND " + lineage_plan_member + "base.revision')=current.base_remote_revision"
         " AND " + lineage_plan_member + "base.content_version')=current.base_content_version"
         " AND " + lineage_plan_member + "base.fingerprint')=current.base_fingerprint"
         " AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS listed WHERE listed.value=entry.event_id)"
         " AND tree.kind='file' AND tree.tombstone=0 AND scope.role IN ('owner','collaborator')"
         " AND state.applied_revision=tree.revision AND state.pending_remote_action='none'"
         " AND state.conflict_state='none' AND state.remote_lifecycle='active'"
         " AND ((tree.revision=current.base_remote_revision AND tree.size=current.base_content_size"
         " AND tree.content_hash=current.base_fingerprint AND echo.echo_state='pending')"
         " OR EXISTS(SELECT 1 FROM mutation_echo_expectations AS basis WHERE basis.root_key=?1"
         " AND basis.expected_item_id=current.linked_item_id AND basis.expected_parent_item_id IS tree.parent_item_id"
         " AND basis.expected_placement=current.current_placement"
         " AND basis.authority_generation=authority.active_authority_generation"
         " AND basis.expected_mutation_kind='file_update' AND basis.echo_state='echoed'"
         " AND basis.authoritative_echo_revision=tree.revision AND basis.expected_revision=current.base_remote_revision"
         " AND basis.expected_revision<tree.revision AND basis.expected_size=tree.size"
         " AND lower(basis.expected_fingerprint)=lower(tree.content_hash)))"
         " AND upload.intent='upload_content' AND upload.executor_family='transfer'"
         " AND upload.priority='p3_user_mutation'"
         " AND COALESCE(" + covered_upload + "unlinked_file_create'),0)=0"
         " AND json_type(upload.payload,'$.payload.UploadContent.namespace_content_followup') IS NULL"
         " AND ((json_type(upload.payload,'$.payload.UploadContent.upload_mode_policy') IS NULL"
         " AND snapshot.size<32*1024*1024) OR (" + covered_upload + "upload_mode_policy')='above_500_mib'"
         " AND snapshot.size<500*1024*1024+1))"
         " AND attempt.attempt_number>0 AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL"
         " AND ((attempt.state='blocked' AND attempt.failure_category='reconcile_mutation')"
         " OR (attempt.state='waiting_retry' AND attempt.failure_category IN ('retryable','offline')))"
         " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS sibling JOIN operation_attempts AS running"
         " ON running.root_key=sibling.root_key AND running.operation_id=sibling.operation_id"
         " WHERE sibling.root_key=?1 AND sibling.expected_item_id=current.linked_item_id AND sibling.sequence<" +
         bound + " AND running.state='running')"
         " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=?1"
         " AND receipt.operation_id=echo.operation_id)"
         " AND snapshot.snapshot_state='stable' AND snapshot.platform_key=entry.observed_platform_key"
         " AND snapshot.platform_identity_generation=entry.observed_generation"
         " AND snapshot.creation_evidence=entry.observed_creation_evidence"
         " AND snapshot.journal_id IS entry.observed_journal_id AND snapshot.observed_usn IS entry.observed_usn"
         " AND snapshot.size=echo.expected_size AND lower(hex(snapshot.checksum))=lower(echo.expected_fingerprint)"
         " AND entry.status='planned' AND entry.kind='content_modified' AND entry.source='watcher_scan'"
         " AND entry.suppression_operation_id IS NULL AND entry.suppression_key IS NULL"
         " ORDER BY echo.sequence,echo.expected_revision,echo.operation_id";
}

// Every term of the exclusions is a plain truth value (never NULL), so NOT
// keeps the entries they do not excuse.
constexpr auto open_entries_text =
    "SELECT COUNT(*),COALESCE(SUM(CASE"
    " WHEN journal.planned_operation_id IS NULL AND journal.kind='content_modified'"
    " AND journal.status IN ('pending','coalesced') THEN 1"
    " WHEN ?4<>0 AND journal.status='planned' AND journal.kind='content_modified' AND journal.source='watcher_scan'"
    " THEN 1"
    " WHEN ?3 IS NOT NULL AND journal.event_id=?3 AND journal.status='pending'"
    " AND journal.planned_operation_id IS NULL AND journal.suppression_key IS NULL"
    " AND journal.suppression_operation_id IS NULL AND journal.kind='renamed' AND journal.source='cfapi' THEN 1"
    " ELSE 0 END),0) FROM local_observation_journal AS journal"
    " WHERE journal.root_key=?1 AND journal.local_object_id=?2"
    " AND journal.status IN ('pending','coalesced','planned','blocked')"
    " AND NOT (" + file_create_echo_covers(ConstText("?5")) + ")"
    " AND NOT (journal.planned_operation_id IS NOT NULL"
    " AND journal.planned_operation_id IN (SELECT value FROM json_each(?6)))"
    " AND NOT (?7<>0 AND journal.planned_operation_id IS NOT NULL AND journal.planned_operation_id IN"
    " (SELECT covered.source_plan_id FROM (" + lineage_upload_coverage(ConstText("?8")) + ") AS covered))";

}  // namespace

namespace replacement_lineage_sql {

constinit const std::string_view find_linked_lineage_predecessor = predecessor_text;
constinit const std::string_view count_open_journal_entries_for_replacement = open_entries_text;

}  // namespace replacement_lineage_sql

sql::Result<sql::Bytes> find_linked_lineage_predecessor(sql::Connection& conn, const RootKey& root,
                                                        const LocalObjectId& newest,
                                                        std::optional<std::string_view> own_upload,
                                                        std::int64_t max_plan_events,
                                                        std::int64_t max_plan_event_list_bytes,
                                                        const std::vector<std::string>& admitted_members_hex) {
  const std::string admitted = json::write(admitted_members_hex);
  return conn.query_single_row(replacement_lineage_sql::find_linked_lineage_predecessor,
                               {root.view(), sql::blob(newest.bytes()), own_upload, max_plan_events,
                                max_plan_event_list_bytes, admitted},
                               [](const sql::Row& row) { return row.blob(0); }, sql::Caching::uncached);
}

sql::Result<OpenReplacementEntries> count_open_journal_entries_for_replacement(sql::Connection& conn,
                                                                               const RootKey& root,
                                                                               const LocalObjectId& object,
                                                                               const ReplacementEntryExcuses& excuses) {
  const std::string excused = json::write(excuses.excused_operations);
  return conn.query_single_row(
      replacement_lineage_sql::count_open_journal_entries_for_replacement,
      {root.view(), sql::blob(object.bytes()), excuses.pending_rename_event,
       excuses.planned_watcher_edits_absorbable ? 1 : 0, excuses.file_create_echo_covers ? 1 : 0, excused,
       excuses.lineage_uploads_cover ? 1 : 0, excuses.coverage_sequence_bound},
      [](const sql::Row& row) {
        OpenReplacementEntries r;
        return sql::RowColumns(row)(r.open)(r.absorbable).finish(std::move(r));
      });
}

}  // namespace velmora::core
