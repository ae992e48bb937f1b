#include "store/operation_tasks/upload_source_lookups.h"

#include <vector>

#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/store_predicate.h"
#include "store/operation_tasks/promised_checksum_sql.h"
#include "store/roots/upload_source_certification.h"

namespace velmora::core {

namespace {

constexpr auto predecessor_same_save = upload_source_sql::predecessor_same_save;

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


// The upload's own echo expectation still waits for everything.
constexpr sql::ConstText echo_still_pending =
    " AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending'";

// The promised fingerprint, with the upload's echo as `echo` and its
// snapshot as `snapshot`.
constexpr auto echo_carries_promised_checksum =
    " AND " + promised_checksum_head + "snapshot" + promised_checksum_tail;

// ?1 root, ?2 object, ?3 upload, ?4 sequence, ?5 MD5, ?6 size, ?7 parent
// item. Later observations (at most 256) may only restate the object's
// metadata exactly as it is now.
constexpr auto unlinked_upload_source_text =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN local_observation_journal AS journal ON journal.root_key=object.root_key"
    " AND journal.local_object_id=object.local_object_id AND journal.sequence=?4"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=object.root_key"
    " AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence=journal.sequence"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key AND echo.operation_id=?3"
    " JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id"
    " JOIN root_authority_state AS active ON active.root_key=echo.root_key"
    " WHERE object.root_key=?1 AND object.local_object_id=?2"
    " AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='dirty'"
    " AND object.linked_item_id IS NULL AND object.linked_scope_id IS NULL"
    " AND object.local_change_sequence>=?4 AND object.local_change_sequence-?4<=256"
    " AND (object.local_change_sequence=?4 OR (SELECT COUNT(*) FROM local_observation_journal AS successor"
    " WHERE successor.root_key=object.root_key AND successor.local_object_id=object.local_object_id"
    " AND successor.sequence>?4 AND successor.sequence<=object.local_change_sequence"
    " AND successor.source IN ('watcher_scan','initial_scan') AND successor.kind='metadata_modified'"
    " AND successor.status='pending' AND successor.planned_operation_id IS NULL"
    " AND successor.suppression_operation_id IS NULL AND successor.suppression_key IS NULL"
    " AND successor.before_placement IS NULL"
    " AND successor.observed_platform_key=object.platform_key"
    " AND successor.observed_generation=object.platform_identity_generation"
    " AND successor.observed_creation_evidence=object.creation_evidence"
    " AND successor.observed_size=object.current_size"
    " AND successor.observed_modified_100ns=object.current_modified_100ns"
    " AND successor.observed_journal_id IS object.journal_id AND successor.observed_usn IS object.observed_usn"
    " AND successor.after_placement=object.current_placement)=object.local_change_sequence-?4)"
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5'"
    " AND snapshot.checksum=?5 AND snapshot.size=?6 AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.creation_evidence=object.creation_evidence"
    " AND snapshot.modified_100ns=object.current_modified_100ns"
    " AND snapshot.journal_id IS object.journal_id AND snapshot.observed_usn IS object.observed_usn"
    " AND journal.status='planned' AND journal.planned_operation_id=?3"
    " AND journal.event_id IN (SELECT value FROM json_each(upload.source_event_ids))"
    " AND journal.observed_platform_key=object.platform_key"
    " AND journal.observed_generation=object.platform_identity_generation"
    " AND journal.observed_creation_evidence=object.creation_evidence"
    " AND journal.observed_size=snapshot.size AND journal.observed_modified_100ns=snapshot.modified_100ns"
    " AND journal.observed_journal_id IS object.journal_id AND journal.observed_usn IS object.observed_usn"
    " AND journal.after_placement=object.current_placement"
    " AND echo.expected_mutation_kind='file_create' AND echo.expected_item_kind='file'"
    " AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL"
    " AND echo.expected_parent_item_id=?7 AND echo.expected_size=object.current_size" +
    echo_carries_promised_checksum +
    " AND echo.expected_placement=object.current_placement"
    " AND echo.authority_generation=active.active_authority_generation" + echo_still_pending +
    " AND upload.intent='upload_content' AND upload.executor_family='transfer'"
    " AND json_extract(upload.payload,'$.payload.UploadContent.unlinked_file_create')=1)";
constexpr std::string_view unlinked_upload_source_sql = unlinked_upload_source_text;

// The older uploads of the same save that a newer save supersedes: file
// updates of the object's lineage (16 lanes, each object once) planned from
// the same base, at or before the upload's anchor, that have started.
constexpr sql::ConstText newer_save_lineage =
    "WITH RECURSIVE lineage(id,depth,seen) AS (SELECT ?2,0,','||hex(?2)||',' UNION ALL"
    " SELECT lane.old_local_object_id,depth+1,seen||hex(lane.old_local_object_id)||','"
    " FROM lineage JOIN local_replacement_lanes lane ON lane.root_key=?1 AND lane.new_local_object_id=id"
    " JOIN local_objects child ON child.root_key=?1 AND child.local_object_id=id"
    " JOIN local_objects old ON old.root_key=?1 AND old.local_object_id=lane.old_local_object_id"
    " WHERE depth<16 AND instr(seen,','||hex(old.local_object_id)||',')=0"
    " AND old.lifecycle='replaced' AND old.kind='file' AND old.local_change_sequence<child.local_change_sequence"
    " AND old.linked_item_id=child.linked_item_id AND old.linked_scope_id=child.linked_scope_id"
    " AND old.current_placement=child.current_placement AND old.journal_id=child.journal_id)"
    " SELECT echo.operation_id AS old_operation_id,journal.planned_operation_id AS source_plan_id,"
    "task.payload AS old_payload"
    " FROM operation_tasks new_upload"
    " JOIN local_objects current ON current.root_key=new_upload.root_key AND current.local_object_id=?2"
    " JOIN local_observation_journal new_journal ON new_journal.root_key=current.root_key"
    " AND new_journal.local_object_id=current.local_object_id AND new_journal.sequence=?4"
    " JOIN operation_tasks new_source ON new_source.root_key=new_journal.root_key"
    " AND new_source.operation_id=new_journal.planned_operation_id"
    " JOIN operation_dependencies new_dependency ON new_dependency.root_key=new_upload.root_key"
    " AND new_dependency.operation_id=new_upload.operation_id"
    " AND new_dependency.depends_on_operation_id=new_source.operation_id"
    " JOIN mutation_echo_expectations anchor ON anchor.root_key=new_upload.root_key"
    " AND anchor.operation_id=json_extract(new_upload.payload,'$.payload.UploadContent.newer_save_predecessor')"
    " JOIN lineage ON 1=1"
    " JOIN local_objects old ON old.root_key=current.root_key AND old.local_object_id=lineage.id"
    " JOIN mutation_echo_expectations echo ON echo.root_key=old.root_key AND echo.local_object_id=old.local_object_id"
    " JOIN operation_tasks task ON task.root_key=echo.root_key AND task.operation_id=echo.operation_id"
    " JOIN operation_attempts attempt ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id"
    " JOIN stable_content_snapshots snapshot ON snapshot.root_key=echo.root_key"
    " AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence"
    " JOIN local_observation_journal journal ON journal.root_key=snapshot.root_key"
    " AND journal.local_object_id=snapshot.local_object_id AND journal.sequence=snapshot.sequence"
    " JOIN operation_tasks source ON source.root_key=journal.root_key"
    " AND source.operation_id=journal.planned_operation_id"
    " JOIN operation_dependencies dependency ON dependency.root_key=echo.root_key"
    " AND dependency.operation_id=echo.operation_id AND dependency.depends_on_operation_id=journal.planned_operation_id"
    " WHERE new_upload.root_key=?1 AND new_upload.operation_id=?3 AND new_upload.intent='upload_content'"
    " AND current.local_object_id=?2 AND current.kind='file' AND current.lifecycle IN ('present','replaced')"
    " AND new_source.intent='reconcile_local_observation' AND new_source.executor_family='metadata'"
    " AND json_extract(new_source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content'"
    " AND json_extract(new_source.payload,'$.payload.LocalMutationPlanV1.object_kind')='file'"
    " AND json_extract(new_source.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=?4"
    " AND json_extract(new_source.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=current.linked_item_id"
    " AND EXISTS(SELECT 1 FROM json_each(new_source.source_event_ids) event WHERE event.value=new_journal.event_id)"
    " AND anchor.expected_item_id=json_extract(new_upload.payload,'$.payload.UploadContent.expected_item_id')"
    " AND anchor.expected_parent_item_id="
    "json_extract(new_upload.payload,'$.payload.UploadContent.expected_parent_item_id')"
    " AND anchor.expected_placement=new_journal.after_placement"
    " AND anchor.authority_generation="
    "json_extract(new_source.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')"
    " AND (anchor.sequence<?4 OR (anchor.sequence=?4"
    " AND anchor.expected_revision<json_extract(new_upload.payload,'$.payload.UploadContent.expected_revision')))"
    " AND (echo.sequence<anchor.sequence OR (echo.sequence=anchor.sequence"
    " AND (echo.expected_revision<anchor.expected_revision"
    " OR (echo.expected_revision=anchor.expected_revision AND echo.operation_id<=anchor.operation_id))))"
    " AND echo.operation_id<>new_upload.operation_id AND echo.expected_parent_item_id=anchor.expected_parent_item_id"
    " AND echo.expected_item_id=anchor.expected_item_id AND echo.expected_placement=anchor.expected_placement"
    " AND echo.authority_generation=anchor.authority_generation"
    " AND old.linked_item_id=current.linked_item_id AND old.linked_scope_id=current.linked_scope_id"
    " AND old.current_placement=current.current_placement"
    " AND (echo.sequence<?4 OR (echo.sequence=?4"
    " AND echo.expected_revision<json_extract(new_upload.payload,'$.payload.UploadContent.expected_revision')"
    " AND json_type(task.payload,'$.payload.UploadContent.newer_save_predecessor')='text'))"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_kind='file'"
    " AND echo.expected_item_id=current.linked_item_id AND echo.expected_placement=current.current_placement"
    " AND echo.authority_generation="
    "json_extract(new_source.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')"
    " AND echo.expected_revision>=json_extract(new_source.payload,'$.payload.LocalMutationPlanV1.base.revision')"
    " AND echo.expected_revision<=json_extract(new_upload.payload,'$.payload.UploadContent.expected_revision')"
    " AND source.intent='reconcile_local_observation' AND source.executor_family='metadata'"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content'"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.object_kind')='file'"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=echo.expected_item_id"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=echo.sequence"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.identity_generation')="
    "snapshot.platform_identity_generation"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')="
    "echo.authority_generation"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.base.revision')="
    "json_extract(new_source.payload,'$.payload.LocalMutationPlanV1.base.revision')"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.base.content_version')="
    "json_extract(new_source.payload,'$.payload.LocalMutationPlanV1.base.content_version')"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.base.fingerprint')="
    "json_extract(new_source.payload,'$.payload.LocalMutationPlanV1.base.fingerprint')"
    " AND EXISTS(SELECT 1 FROM json_each(source.source_event_ids) event WHERE event.value=journal.event_id)"
    " AND task.intent='upload_content' AND task.executor_family='transfer' AND task.priority='p3_user_mutation'"
    " AND COALESCE(json_extract(task.payload,'$.payload.UploadContent.unlinked_file_create'),0)=0"
    " AND json_type(task.payload,'$.payload.UploadContent.namespace_content_followup') IS NULL"
    " AND ((json_type(task.payload,'$.payload.UploadContent.upload_mode_policy') IS NULL"
    " AND snapshot.size<32*1024*1024)"
    " OR (json_extract(task.payload,'$.payload.UploadContent.upload_mode_policy')='above_500_mib'"
    " AND snapshot.size<500*1024*1024+1))"
    " AND attempt.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts a"
    " WHERE a.root_key=attempt.root_key AND a.operation_id=attempt.operation_id)"
    " AND attempt.attempt_number>0 AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL"
    " AND snapshot.snapshot_state='stable' AND snapshot.platform_key=journal.observed_platform_key"
    " AND snapshot.platform_identity_generation=journal.observed_generation"
    " AND snapshot.creation_evidence=journal.observed_creation_evidence"
    " AND snapshot.journal_id=journal.observed_journal_id AND snapshot.observed_usn=journal.observed_usn"
    " AND snapshot.size=echo.expected_size AND lower(hex(snapshot.checksum))=lower(echo.expected_fingerprint)"
    " AND journal.kind='content_modified' AND journal.source='watcher_scan'"
    " AND journal.suppression_operation_id IS NULL AND journal.suppression_key IS NULL"
    " ORDER BY echo.sequence,echo.expected_revision,echo.operation_id";

// The object as the upload read it: present, dirty at the sequence, with the
// observation, snapshot, tree item, runtime state and a writable scope all
// agreeing. Shared by the plain and the follow-up upload checks.
constexpr sql::ConstText linked_source_head =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object"
    " JOIN local_observation_journal AS journal ON journal.root_key=object.root_key"
    " AND journal.local_object_id=object.local_object_id"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=object.root_key"
    " AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence=journal.sequence"
    " JOIN sync_tree_items AS item ON item.root_key=object.root_key AND item.item_id=object.linked_item_id"
    " JOIN item_runtime_states AS state ON state.root_key=item.root_key AND state.item_id=item.item_id"
    " JOIN sync_scopes AS scope ON scope.root_key=item.root_key AND scope.scope_id=item.scope_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key AND echo.operation_id=?3";

// The object exactly as the upload read it, dirty at the sequence.
constexpr sql::ConstText linked_object_as_read =
    " object.root_key=?1 AND object.local_object_id=?2"
    " AND object.lifecycle='present' AND object.dirty_state='dirty'"
    " AND object.local_change_sequence=?4 AND object.linked_item_id=?5"
    " AND object.platform_key=?14 AND object.platform_identity_generation=?15"
    " AND object.current_size=?6 AND object.current_modified_100ns=?7"
    " AND object.creation_evidence=?8 AND object.observed_usn IS ?9";

// The observation carries the object's identity and USN.
constexpr sql::ConstText observation_of_object =
    " AND journal.observed_platform_key=object.platform_key"
    " AND journal.observed_generation=object.platform_identity_generation"
    " AND journal.observed_creation_evidence=object.creation_evidence"
    " AND journal.observed_usn IS object.observed_usn";

// The tree item at the revision under the parent, its runtime state, a
// writable scope, and the upload's own update echo still waiting.
constexpr auto linked_item_and_echo_agree =
    " AND item.parent_item_id=?11 AND item.revision=?12 AND item.tombstone=0"
    " AND state.applied_revision=?12 AND state.scope_id=object.linked_scope_id"
    " AND scope.scope_id=object.linked_scope_id AND scope.role IN ('owner','collaborator')"
    " AND echo.client_mutation_id=?13 AND echo.local_object_id=?2 AND echo.sequence=?4"
    " AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=?5"
    " AND echo.expected_parent_item_id=?11 AND echo.expected_revision=?12" +
    echo_carries_promised_checksum +
    " AND echo.expected_size=?6 AND echo.expected_placement=object.current_placement" + echo_still_pending +
    " AND echo.authoritative_echo_revision IS NULL";

// ?1 root, ?2 object, ?3 upload, ?4 sequence, ?5 item, ?6 size, ?7 time,
// ?8 creation evidence, ?9 USN, ?10 MD5, ?11 parent item, ?12 revision,
// ?13 client mutation id, ?14 platform key, ?15 identity generation, ?16
// accept a superseded snapshot, ?17 accept an observation planned elsewhere
// when that plan's only other uploads are the ones this newer save covers.
// One observation binds exactly one content upload: with two transfer
// children the snapshot's owner would be ambiguous.
constexpr auto linked_upload_source_text =
    linked_source_head +
    " WHERE" + linked_object_as_read +
    " AND journal.sequence=?4"
    " AND (journal.planned_operation_id=?3 OR EXISTS(SELECT 1 FROM operation_dependencies AS dependency"
    " JOIN operation_tasks AS source ON source.root_key=dependency.root_key"
    " AND source.operation_id=dependency.depends_on_operation_id"
    " JOIN operation_attempts AS source_attempt ON source_attempt.root_key=source.root_key"
    " AND source_attempt.operation_id=source.operation_id"
    " JOIN root_authority_state AS source_authority ON source_authority.root_key=source.root_key"
    " WHERE dependency.root_key=journal.root_key AND dependency.operation_id=?3"
    " AND dependency.depends_on_operation_id=journal.planned_operation_id"
    " AND source.intent='reconcile_local_observation'"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content'"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.object_kind')='file'"
    " AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')="
    "source_authority.active_authority_generation"
    " AND source_attempt.attempt_number=0 AND source_attempt.state='succeeded'"
    " AND source_attempt.lease_generation IS NULL AND source_attempt.started_unix_ms IS NULL"
    " AND source_attempt.finished_unix_ms=0 AND source_attempt.retry_count=0"
    " AND source_attempt.checkpoint_revision=0"
    " AND (1=(SELECT COUNT(*) FROM operation_dependencies AS mapped_child JOIN operation_tasks AS mapped_task"
    " ON mapped_task.root_key=mapped_child.root_key AND mapped_task.operation_id=mapped_child.operation_id"
    " WHERE mapped_child.root_key=journal.root_key"
    " AND mapped_child.depends_on_operation_id=journal.planned_operation_id"
    " AND mapped_task.intent='upload_content' AND mapped_task.executor_family='transfer'"
    " AND mapped_task.priority='p3_user_mutation')"
    " OR (?17 AND NOT EXISTS(SELECT 1 FROM operation_dependencies other JOIN operation_tasks child"
    " ON child.root_key=other.root_key AND child.operation_id=other.operation_id"
    " WHERE other.root_key=journal.root_key AND other.depends_on_operation_id=journal.planned_operation_id"
    " AND child.intent='upload_content' AND child.operation_id<>?3 AND child.operation_id NOT IN("
    "SELECT old_operation_id FROM (" + newer_save_lineage + ") covered))))))" +
    observation_of_object +
    " AND (snapshot.snapshot_state='stable' OR (?16<>0 AND snapshot.snapshot_state='superseded'))"
    " AND snapshot.checksum_algorithm='md5' AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.size=?6 AND snapshot.checksum=?10"
    " AND snapshot.creation_evidence=?8 AND snapshot.modified_100ns=?7"
    " AND snapshot.journal_id IS object.journal_id AND snapshot.observed_usn IS ?9" +
    linked_item_and_echo_agree + sql::ConstText(")");
constexpr std::string_view linked_upload_source_sql = linked_upload_source_text;

// The linked check's values as ?1-?15, then ?16 the rename or move it
// follows, ?17 the mutation that source was handed off to, ?18 the revision
// that source echoed at, ?19-?22 the base (revision, content version,
// fingerprint, size) the object must still carry.
constexpr auto followup_upload_source_text =
    linked_source_head +
    " JOIN mutation_echo_expectations AS source_echo ON source_echo.root_key=object.root_key"
    " AND source_echo.operation_id=?16"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=source_echo.root_key"
    " AND handoff.source_operation_id=source_echo.operation_id"
    " JOIN operation_attempts AS target_attempt ON target_attempt.root_key=handoff.root_key"
    " AND target_attempt.operation_id=handoff.mutation_operation_id"
    " WHERE" + linked_object_as_read +
    " AND object.base_remote_revision=?19 AND object.base_content_version=?20"
    " AND object.base_fingerprint=?21 AND object.base_content_size=?22"
    " AND journal.sequence=?4"
    " AND ((journal.planned_operation_id=source_echo.operation_id AND journal.status='settled')"
    " OR journal.sequence>source_echo.sequence)" +
    observation_of_object +
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5'"
    " AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation"
    " AND snapshot.size=?6 AND snapshot.checksum=?10 AND snapshot.creation_evidence=?8"
    " AND snapshot.modified_100ns=?7 AND snapshot.journal_id IS object.journal_id"
    " AND snapshot.observed_usn IS ?9" +
    linked_item_and_echo_agree +
    " AND source_echo.expected_mutation_kind IN ('rename','move') AND source_echo.echo_state='echoed'"
    " AND source_echo.authoritative_echo_revision=?18 AND handoff.mutation_operation_id=?17"
    " AND target_attempt.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts AS a"
    " WHERE a.root_key=target_attempt.root_key AND a.operation_id=target_attempt.operation_id)"
    " AND target_attempt.state='succeeded')";
constexpr std::string_view followup_upload_source_sql = followup_upload_source_text;

std::vector<sql::Param> linked_source_params(const RootKey& root_key, const OperationId& upload,
                                             const UploadContentPayloadV1& u) {
  const auto& p = u.snapshot_provenance;
  return {root_key.view(), sql::blob(p.local_object_id.view()), upload.view(), p.sequence, u.expected_item_id,
          u.snapshot_size, u.modified_100ns, u.creation_evidence, u.observed_usn, sql::blob(u.snapshot_md5),
          u.expected_parent_item_id, u.expected_revision, sql::blob(u.client_mutation_id),
          sql::blob(p.platform_key.view()), p.platform_identity_generation};
}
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

std::expected<bool, StoreError> unlinked_upload_source_current(StateStore& store, const RootKey& root_key,
                                                               const OperationId& upload,
                                                               const UploadContentPayloadV1& u) {
  const auto& p = u.snapshot_provenance;
  return ask_store_predicate(store, unlinked_upload_source_sql,
                             {root_key.view(), sql::blob(p.local_object_id.view()), upload.view(), p.sequence,
                              sql::blob(u.snapshot_md5), u.snapshot_size, u.expected_parent_item_id});
}

std::expected<bool, StoreError> linked_upload_source_current(StateStore& store, const RootKey& root_key,
                                                             const OperationId& upload,
                                                             const UploadContentPayloadV1& u,
                                                             const LinkedUploadSourceAllowance& allow) {
  auto params = linked_source_params(root_key, upload, u);
  params.insert(params.end(), {allow.superseded_snapshot, allow.covered_predecessors});
  return ask_store_predicate(store, linked_upload_source_sql, std::move(params));
}

std::expected<bool, StoreError> linked_upload_after_namespace_handoff_current(StateStore& store,
                                                                              const RootKey& root_key,
                                                                              const OperationId& upload,
                                                                              const UploadContentPayloadV1& u,
                                                                              const NamespaceContentFollowupV1& f) {
  auto params = linked_source_params(root_key, upload, u);
  params.insert(params.end(), {f.namespace_source_operation_id, f.namespace_target_operation_id, f.echoed_revision,
                               f.base_revision, f.base_content_version, f.base_fingerprint, f.base_size});
  return ask_store_predicate(store, followup_upload_source_sql, std::move(params));
}

}  // namespace velmora::core
