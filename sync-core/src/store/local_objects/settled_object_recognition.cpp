#include "store/local_objects/settled_object_recognition.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

using sql::ConstText;

// The object's link is present, names it at its generation and was last
// validated at its USN.
constexpr ConstText settled_link =
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.identity_generation=object.platform_identity_generation AND link.last_validated_usn=object.observed_usn";

constexpr ConstText replaced_settled_link =
    " AND link.link_state='present' AND link.platform_local_identity=current.platform_key"
    " AND link.identity_generation=current.platform_identity_generation"
    " AND link.last_validated_usn=current.observed_usn";

constexpr ConstText settled_item =
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='present'"
    " AND state.local_mutation_state='clean' AND state.conflict_state='none'"
    " AND state.platform_identity_generation=link.identity_generation AND state.applied_revision=tree.revision"
    " AND tree.tombstone=0";

// The attempt is the latest of its operation.
constexpr ConstText latest_attempt =
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id)";

// Nothing of the object is open, except what the caller tolerates: entries
// and echoes of the operations in ?14, snapshots when ?12, and the new side
// of a lane when ?13.
constexpr ConstText quiet_but_tolerated =
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS open WHERE open.root_key=object.root_key"
    " AND open.local_object_id=object.local_object_id AND open.status IN ('pending','coalesced','planned','blocked')"
    " AND NOT (open.planned_operation_id IS NOT NULL"
    " AND open.planned_operation_id IN (SELECT value FROM json_each(?14))))"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=object.root_key"
    " AND proposal.local_object_id=object.local_object_id AND proposal.completion_state<>'completed')"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=object.root_key"
    " AND echo.local_object_id=object.local_object_id AND echo.echo_state<>'echoed'"
    " AND echo.operation_id NOT IN (SELECT value FROM json_each(?14)))"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS acked JOIN native_echo_acknowledgements AS ack"
    " ON ack.root_key=acked.root_key AND ack.operation_id=acked.operation_id WHERE acked.root_key=object.root_key"
    " AND acked.local_object_id=object.local_object_id AND ack.ack_state<>'acknowledged')"
    " AND (?12 OR NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot"
    " WHERE snapshot.root_key=object.root_key AND snapshot.local_object_id=object.local_object_id))"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=object.root_key"
    " AND (lane.old_local_object_id=object.local_object_id OR (lane.new_local_object_id=object.local_object_id"
    " AND NOT ?13)))"
    " AND NOT EXISTS(SELECT 1 FROM local_terminal_deletion_facts AS facts WHERE facts.root_key=object.root_key"
    " AND facts.local_object_id=object.local_object_id)"
    " AND NOT EXISTS(SELECT 1 FROM local_terminal_absences AS absence WHERE absence.root_key=object.root_key"
    " AND absence.local_object_id=object.local_object_id)";

constexpr auto settled_at_new_placement_text =
    "SELECT object.current_placement FROM local_objects AS object INDEXED BY local_objects_current_platform_idx"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " JOIN sync_scopes AS scope ON scope.root_key=object.root_key AND scope.scope_id=tree.scope_id"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " JOIN namespace_reservations AS reservation ON reservation.root_key=object.root_key"
    " AND reservation.scope_id=tree.scope_id AND reservation.parent_identity=tree.parent_item_id"
    " AND reservation.reservation_owner_kind='item' AND reservation.reservation_owner_id=tree.item_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.lifecycle='present'"
    " AND object.lifecycle<>'replaced' AND (?3=0 OR object.platform_identity_generation=?3)"
    " AND object.creation_evidence=?4 AND object.journal_id=?5 AND object.observed_usn=?6"
    " AND object.current_size=?7 AND object.current_modified_100ns=?8 AND object.kind=?9"
    " AND object.dirty_state='clean' AND object.current_placement<>?11" +
    settled_link + " AND authority.active_authority_generation=?10 AND scope.role IN ('owner','collaborator')" +
    settled_item +
    " AND state.pending_remote_action='none' AND state.pending_revision IS NULL AND tree.revision>=0"
    " AND tree.kind=object.kind AND (object.kind<>'file' OR tree.size=object.current_size)"
    " AND tree.name=json_extract(object.current_placement,'$.component') AND reservation.selected_name=tree.name"
    " AND reservation.collision_key=json_extract(object.current_placement,'$.collision_key')"
    " AND (SELECT COUNT(*) FROM (SELECT 1 FROM namespace_reservations AS held WHERE held.root_key=object.root_key"
    " AND held.reservation_owner_kind='item' AND held.reservation_owner_id=tree.item_id LIMIT 2))=1"
    " AND NOT EXISTS(SELECT 1 FROM namespace_reservations AS taken WHERE taken.root_key=object.root_key"
    " AND taken.scope_id=tree.scope_id AND taken.parent_identity=tree.parent_item_id"
    " AND taken.collision_key=json_extract(?11,'$.collision_key')"
    " AND NOT (taken.reservation_owner_kind='item' AND taken.reservation_owner_id=tree.item_id))" +
    quiet_but_tolerated +
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS task JOIN json_each(task.affected_identities) AS affected"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " WHERE task.root_key=object.root_key AND affected.value=tree.item_id AND task.executor_family<>'metadata'"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id)"
    " AND attempt.state NOT IN ('succeeded','cancelled'))"
    " LIMIT 1";

constexpr auto undo_in_flight_text =
    "SELECT undo.payload,checkpoint.prepared_context_json,handoff.mutation_operation_id"
    " FROM local_objects AS object INDEXED BY local_objects_current_platform_idx"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=object.root_key"
    " AND entry.local_object_id=object.local_object_id AND entry.sequence=object.local_change_sequence"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=object.root_key"
    " AND handoff.source_operation_id=entry.planned_operation_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key"
    " AND echo.operation_id=entry.planned_operation_id AND echo.local_object_id=object.local_object_id"
    " AND echo.sequence=object.local_change_sequence"
    " JOIN operation_tasks AS undo ON undo.root_key=object.root_key"
    " AND undo.operation_id='namespace-undo:'||entry.planned_operation_id"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=object.root_key"
    " AND checkpoint.operation_id=undo.operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=object.root_key"
    " AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.lifecycle='present'"
    " AND object.lifecycle<>'replaced' AND object.creation_evidence=?3 AND object.journal_id=?4"
    " AND object.current_size=?6 AND object.current_modified_100ns=?7 AND object.kind='file'"
    " AND object.dirty_state='dirty' AND object.observed_usn>0 AND object.observed_usn<=?5"
    " AND object.current_placement=entry.after_placement AND object.last_event_id=entry.event_id"
    " AND object.last_order=entry.durable_order AND entry.status='planned' AND entry.kind='renamed'" +
    settled_link +
    " AND echo.expected_mutation_kind='rename' AND echo.expected_item_kind='file'"
    " AND echo.expected_item_id=object.linked_item_id AND echo.echo_state='pending' AND echo.response_state='pending'"
    " AND echo.authority_generation=authority.active_authority_generation AND authority.active_authority_generation=?8"
    " AND undo.intent='reconcile_local_observation' AND undo.executor_family='metadata'"
    " AND checkpoint.idempotency_key=undo.operation_id AND checkpoint.effect='relocate_same_link'"
    " AND checkpoint.phase='running_lease' AND checkpoint.expected_prior_presence='online_only'"
    " AND checkpoint.item_id=object.linked_item_id AND checkpoint.revision=echo.expected_revision"
    " AND json_extract(undo.payload,'$.payload.NamespaceRestorationV1.expected_revision')=echo.expected_revision"
    " AND checkpoint.link_token=link.link_token AND checkpoint.identity_generation=link.identity_generation"
    " AND checkpoint.prepared_context_json IS NOT NULL"
    " AND attempt.state IN ('running','blocked') AND attempt.attempt_number>0 AND attempt.lease_generation>0" +
    latest_attempt + " LIMIT 1";


// Nothing of the object is open: no open entry, unfinished proposal, unechoed
// echo or unacknowledged native echo, no snapshot or lane.
constexpr auto quiet(const auto& o) {
  return " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS open WHERE open.root_key=" + o +
         ".root_key AND open.local_object_id=" + o +
         ".local_object_id AND open.status IN ('pending','coalesced','planned','blocked'))"
         " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=" + o +
         ".root_key AND proposal.local_object_id=" + o + ".local_object_id AND proposal.completion_state<>'completed')"
         " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=" + o +
         ".root_key AND echo.local_object_id=" + o + ".local_object_id AND echo.echo_state<>'echoed')"
         " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS acked JOIN native_echo_acknowledgements AS ack"
         " ON ack.root_key=acked.root_key AND ack.operation_id=acked.operation_id WHERE acked.root_key=" + o +
         ".root_key AND acked.local_object_id=" + o + ".local_object_id AND ack.ack_state<>'acknowledged')"
         " AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=" + o +
         ".root_key AND snapshot.local_object_id=" + o + ".local_object_id)"
         " AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=" + o +
         ".root_key AND (lane.old_local_object_id=" + o + ".local_object_id OR lane.new_local_object_id=" + o +
         ".local_object_id))";
}

constexpr auto without_terminal_absence(const auto& o) {
  return " AND NOT EXISTS(SELECT 1 FROM local_terminal_absences AS absence WHERE absence.root_key=" + o +
         ".root_key AND absence.local_object_id=" + o + ".local_object_id)";
}

// The item's own name reservation: the tree row's name under its scope and
// parent, with the object placement's collision key.
constexpr ConstText item_reservation_matches_placement =
    " AND EXISTS(SELECT 1 FROM namespace_reservations AS reservation"
    " WHERE reservation.root_key=tree.root_key AND reservation.scope_id=tree.scope_id"
    " AND reservation.parent_identity=tree.parent_item_id AND reservation.reservation_owner_kind='item'"
    " AND reservation.reservation_owner_id=tree.item_id AND reservation.selected_name=tree.name"
    " AND reservation.collision_key=json_extract(object.current_placement,'$.collision_key'))";

constexpr ConstText no_open_bind_obligation =
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=tree.root_key"
    " AND bind.item_id=tree.item_id AND bind.state IN ('pending','blocked'))";

// The joins are CROSS JOINs so that the order stays as written: the current
// object through its platform key, then its item, then the item's platform
// task through the task index, and only then the replaced source.
constexpr auto replaced_by_remote_apply_text =
    "SELECT tree.parent_item_id,tree.scope_id,lease.parent_expected_identity,current.current_placement,"
    "lease.parent_form"
    " FROM local_objects AS current INDEXED BY local_objects_current_platform_idx"
    " CROSS JOIN platform_item_links AS link CROSS JOIN item_runtime_states AS state"
    " CROSS JOIN sync_tree_items AS tree CROSS JOIN sync_scopes AS scope"
    " CROSS JOIN operation_tasks AS task INDEXED BY subtree_operation_item_idx"
    " CROSS JOIN remote_apply_checkpoints AS checkpoint CROSS JOIN remote_apply_lease_facts AS lease"
    " CROSS JOIN operation_attempts AS attempt CROSS JOIN local_objects AS source"
    " CROSS JOIN root_authority_state AS authority CROSS JOIN root_authority_generations AS generation"
    " WHERE current.root_key=?1 AND current.platform_key=?2 AND current.lifecycle='present'"
    " AND current.lifecycle<>'replaced' AND current.creation_evidence=?3 AND current.journal_id=?4"
    " AND link.root_key=current.root_key AND link.item_id=current.linked_item_id"
    " AND link.scope_id=current.linked_scope_id"
    " AND state.root_key=current.root_key AND state.item_id=current.linked_item_id"
    " AND tree.root_key=current.root_key AND tree.item_id=current.linked_item_id"
    " AND scope.root_key=current.root_key AND scope.scope_id=tree.scope_id"
    " AND task.root_key=current.root_key AND task.affected_identities=json_array(tree.item_id)"
    " AND task.executor_family='platform'"
    " AND checkpoint.root_key=task.root_key AND checkpoint.operation_id=task.operation_id"
    " AND lease.root_key=checkpoint.root_key AND lease.operation_id=checkpoint.operation_id"
    " AND lease.attempt_number=checkpoint.attempt_number"
    " AND attempt.root_key=checkpoint.root_key AND attempt.operation_id=checkpoint.operation_id"
    " AND attempt.attempt_number=checkpoint.attempt_number"
    " AND source.root_key=current.root_key AND source.platform_key=current.platform_key"
    " AND source.platform_identity_generation=lease.prior_identity_generation"
    " AND authority.root_key=current.root_key AND generation.root_key=current.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    // The current object: settled, at the replaced file's place (a folder
    // moved away from it).
    " AND current.dirty_state='clean' AND current.kind=CASE WHEN ?11 THEN 'folder' ELSE 'file' END"
    " AND current.observed_usn>?5" +
    replaced_settled_link + settled_item +
    " AND state.pending_remote_action='none' AND state.content_presence='online_only'"
    " AND scope.role IN ('owner','collaborator')"
    " AND ((NOT ?11 AND current.current_placement=?6) OR (?11 AND current.current_placement<>?6))"
    // A file's time is the tree's Unix milliseconds in 100 ns since 1601.
    " AND ((NOT ?11 AND current.current_size=tree.size"
    " AND current.current_modified_100ns=116444736000000000+tree.modified_unix_ms*10000)"
    " OR (?11 AND (tree.size IS NULL OR tree.size=0)))"
    " AND source.lifecycle='replaced' AND source.dirty_state='clean' AND source.kind=current.kind"
    " AND source.creation_evidence=current.creation_evidence AND source.journal_id=current.journal_id"
    " AND source.linked_item_id=current.linked_item_id AND source.linked_scope_id=current.linked_scope_id"
    " AND source.observed_usn=?5 AND lease.expected_usn=?5 AND source.current_placement=?6"
    " AND source.current_size=?7 AND source.current_modified_100ns=?8"
    " AND (?9=0 OR current.platform_identity_generation=?9)"
    " AND checkpoint.item_id=tree.item_id AND checkpoint.revision=tree.revision AND task.expected_revision=tree.revision"
    " AND checkpoint.effect=CASE WHEN ?11 THEN 'relocate_same_link' ELSE 'update_online_only' END"
    " AND checkpoint.expected_prior_presence='online_only' AND checkpoint.phase='writer_committed'"
    " AND checkpoint.terminal_disposition IS NULL"
    " AND checkpoint.identity_generation=current.platform_identity_generation AND checkpoint.link_token=link.link_token"
    " AND lease.target_identity_generation=current.platform_identity_generation"
    " AND lease.target_identity_generation>lease.prior_identity_generation"
    " AND lease.source_local_identity=current.platform_key AND lease.item_kind=current.kind"
    " AND lease.logical_size=CASE WHEN ?11 THEN 0 ELSE current.current_size END"
    " AND lease.modified_unix_ms=tree.modified_unix_ms AND lease.protected_component=tree.name"
    " AND tree.name=json_extract(current.current_placement,'$.component')"
    " AND ((lease.parent_form='platform_local_identity'"
    " AND json_extract(current.current_placement,'$.stable_parent.kind')='platform_directory'"
    " AND json_extract(current.current_placement,'$.stable_parent.platform_key')=lower(hex(lease.parent_local_identity)))"
    " OR (?11 AND lease.parent_form='scope_root_relative'"
    " AND (lease.parent_relative_path IS NULL OR lease.parent_relative_path IN ('','/')) AND scope.virtual_path='/'"
    " AND json_extract(current.current_placement,'$.stable_parent.kind')='root_anchor'"
    " AND json_extract(current.current_placement,'$.stable_parent.platform_key')"
    "=lower(hex(generation.root_directory_identity))"
    " AND tree.parent_item_id=(SELECT root.item_id FROM scope_root_identities AS root"
    " WHERE root.root_key=scope.root_key AND root.scope_id=scope.scope_id)))"
    " AND (NOT ?11 OR EXISTS(SELECT 1 FROM namespace_reservations AS reservation"
    " WHERE reservation.root_key=tree.root_key AND reservation.scope_id=tree.scope_id"
    " AND reservation.parent_identity=tree.parent_item_id AND reservation.reservation_owner_kind='item'"
    " AND reservation.reservation_owner_id=tree.item_id AND reservation.selected_name=tree.name"
    " AND reservation.collision_key=json_extract(current.current_placement,'$.collision_key')))"
    " AND current.base_remote_revision IS NULL AND current.base_content_size IS NULL"
    " AND current.base_fingerprint IS NULL AND current.base_content_version IS NULL"
    " AND source.base_remote_revision IS NULL AND source.base_content_size IS NULL"
    " AND source.base_fingerprint IS NULL AND source.base_content_version IS NULL" +
    latest_attempt +
    " AND attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.finished_unix_ms IS NOT NULL"
    " AND authority.active_authority_generation=?10" +
    quiet(ConstText("current")) + without_terminal_absence(ConstText("current")) + quiet(ConstText("source")) +
    without_terminal_absence(ConstText("source")) +
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=tree.root_key"
    " AND bind.item_id=tree.item_id AND bind.state IN ('pending','blocked'))"
    " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS work JOIN json_each(work.affected_identities) AS affected"
    " JOIN operation_attempts AS work_attempt ON work_attempt.root_key=work.root_key"
    " AND work_attempt.operation_id=work.operation_id"
    " WHERE work.root_key=tree.root_key AND affected.value=tree.item_id"
    " AND work.executor_family IN ('platform','transfer','mutation')"
    " AND work_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=work.root_key AND latest.operation_id=work.operation_id)"
    " AND work_attempt.state NOT IN ('succeeded','cancelled'))"
    " LIMIT 1";

// An online-only update, or a resident refresh (or metadata-only update of
// resident content) whose base the object and the runtime state agree on.
constexpr ConstText content_apply_case =
    " AND ((checkpoint.effect='update_online_only' AND checkpoint.expected_prior_presence='online_only'"
    " AND object.base_remote_revision IS NULL AND object.base_content_size IS NULL"
    " AND object.base_fingerprint IS NULL AND object.base_content_version IS NULL"
    " AND state.content_presence='online_only')"
    " OR (((checkpoint.effect='refresh_resident' AND checkpoint.expected_prior_presence='resident')"
    " OR (checkpoint.effect='update_online_only' AND checkpoint.expected_prior_presence IN ('resident','partially_resident')"
    " AND state.pending_remote_action='metadata' AND state.pending_revision=tree.revision"
    " AND state.pending_content_version IS NULL AND state.pending_content_fingerprint IS NULL"
    " AND state.content_fingerprint=tree.content_hash AND object.current_size=tree.size))"
    " AND state.content_presence=checkpoint.expected_prior_presence"
    " AND state.content_bound_revision=state.applied_revision"
    " AND ((object.base_remote_revision=state.base_revision AND object.base_content_version=state.base_content_version"
    " AND object.base_fingerprint=state.base_content_fingerprint AND object.base_remote_revision>=0"
    " AND object.base_remote_revision<tree.revision AND object.base_remote_revision<=state.content_bound_revision"
    " AND object.base_content_version>0 AND object.base_content_version=state.content_version"
    " AND object.base_content_size=object.current_size AND object.base_fingerprint=state.content_fingerprint)"
    " OR (checkpoint.effect='update_online_only' AND object.base_remote_revision IS NULL"
    " AND object.base_content_size IS NULL AND object.base_fingerprint IS NULL AND object.base_content_version IS NULL"
    " AND state.base_revision IS NULL AND state.base_content_version IS NULL"
    " AND state.base_content_fingerprint IS NULL AND state.content_version>0 AND state.content_bound_revision>=0"
    " AND state.content_fingerprint IS NOT NULL))))";

constexpr auto under_running_content_apply_text =
    "SELECT object.current_placement,lease.parent_expected_identity,tree.parent_item_id,tree.scope_id"
    " FROM local_objects AS object INDEXED BY local_objects_current_platform_idx"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " AND tree.scope_id=object.linked_scope_id"
    " JOIN sync_scopes AS scope ON scope.root_key=object.root_key AND scope.scope_id=tree.scope_id"
    " JOIN operation_attempts AS attempt JOIN remote_apply_checkpoints AS checkpoint"
    " JOIN remote_apply_lease_facts AS lease"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=authority.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.lifecycle='present'"
    " AND object.lifecycle<>'replaced' AND object.creation_evidence=?3 AND object.journal_id=?4"
    " AND object.observed_usn>0 AND object.observed_usn<?5 AND object.dirty_state='clean'"
    " AND json_extract(object.current_placement,'$.component')=json_extract(?6,'$.component')"
    " AND json_extract(object.current_placement,'$.stable_parent')=json_extract(?6,'$.stable_parent')"
    " AND (object.current_placement=?6 OR (lease.parent_form='platform_local_identity'"
    " AND lower(hex(lease.parent_local_identity))=json_extract(?6,'$.stable_parent.platform_key')"
    " AND generation.root_tag=lease.target_root_tag))" +
    content_apply_case +
    " AND object.observed_usn=lease.expected_usn AND object.platform_identity_generation=lease.prior_identity_generation"
    " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
    " AND link.last_validated_usn=object.observed_usn AND link.link_token=checkpoint.link_token"
    " AND link.identity_generation=lease.target_identity_generation"
    " AND lease.target_identity_generation=checkpoint.identity_generation"
    " AND checkpoint.root_key=object.root_key AND checkpoint.revision=tree.revision"
    " AND checkpoint.phase IN ('effect_started','platform_acknowledged') AND checkpoint.terminal_disposition IS NULL"
    " AND checkpoint.item_id=tree.item_id AND checkpoint.operation_id=attempt.operation_id"
    " AND checkpoint.attempt_number=attempt.attempt_number AND attempt.root_key=object.root_key"
    " AND attempt.state='running'" +
    latest_attempt +
    " AND lease.root_key=object.root_key AND lease.operation_id=attempt.operation_id"
    " AND lease.attempt_number=attempt.attempt_number AND lease.source_local_identity=object.platform_key"
    " AND lease.item_kind='file' AND tree.kind='file' AND tree.tombstone=0 AND tree.size=lease.logical_size"
    " AND tree.modified_unix_ms=lease.modified_unix_ms"
    " AND ((lease.logical_size=?7 AND lease.modified_unix_ms=?8)"
    " OR (checkpoint.effect='refresh_resident' AND object.current_size=?7 AND object.current_modified_100ns=?10))"
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='present'"
    " AND state.local_mutation_state='clean' AND state.conflict_state='none' AND state.pending_remote_action<>'none'"
    " AND state.platform_identity_generation=lease.prior_identity_generation"
    " AND scope.role IN ('owner','collaborator') AND (?9=0 OR lease.target_identity_generation=?9)"
    " AND lease.protected_component=json_extract(object.current_placement,'$.component')"
    " AND tree.name=lease.protected_component" +
    item_reservation_matches_placement + quiet(ConstText("object")) + no_open_bind_obligation +
    // Terminal deletion facts count only once the object's absence is known.
    " AND NOT EXISTS(SELECT 1 FROM local_terminal_deletion_facts AS facts JOIN local_terminal_absences AS absence"
    " ON absence.root_key=facts.root_key AND absence.local_object_id=facts.local_object_id"
    " WHERE facts.root_key=object.root_key AND facts.local_object_id=object.local_object_id)"
    " LIMIT 1";

// `parent` is the folder the object's placement names as its stable parent:
// a platform directory of the folder's key and creation time.
constexpr auto stable_parent_is(const auto& parent) {
  return " AND json_extract(object.current_placement,'$.stable_parent.kind')='platform_directory'"
         " AND json_extract(object.current_placement,'$.stable_parent.platform_key')=lower(hex(" + parent +
         ".platform_key)) AND json_extract(object.current_placement,'$.stable_parent.creation_100ns')=" + parent +
         ".creation_evidence";
}

// The parent folder object `p`: present, clean, linked in the object's
// scope, the placement's stable parent, its link `pl` agreeing with it.
constexpr auto parent_folder(const auto& p, const auto& pl) {
  return " AND " + p + ".lifecycle='present' AND " + p + ".lifecycle<>'replaced' AND " + p +
         ".kind='folder' AND " + p + ".dirty_state='clean' AND " + p + ".linked_scope_id=object.linked_scope_id" +
         stable_parent_is(p) + " AND " + pl + ".platform_local_identity=" + p + ".platform_key AND " + pl +
         ".last_validated_usn=" + p + ".observed_usn AND " + p + ".observed_usn>0 AND length(" + p +
         ".journal_id)=8";
}

// The parent folder object's link, runtime state and tree row.
constexpr ConstText parent_link_state_and_tree =
    " JOIN platform_item_links AS parent_link ON parent_link.root_key=parent.root_key"
    " AND parent_link.item_id=parent.linked_item_id"
    " JOIN item_runtime_states AS parent_state ON parent_state.root_key=parent.root_key"
    " AND parent_state.item_id=parent.linked_item_id"
    " JOIN sync_tree_items AS parent_tree ON parent_tree.root_key=parent.root_key"
    " AND parent_tree.item_id=parent.linked_item_id";

// The item waits for a metadata change of its parent folder: the folder is
// settled locally while its runtime state holds a newer remote revision.
constexpr auto parent_metadata_pending =
    "EXISTS(SELECT 1 FROM sync_tree_items AS tree JOIN local_objects AS parent"
    " ON parent.root_key=tree.root_key AND parent.linked_item_id=tree.parent_item_id" +
    parent_link_state_and_tree +
    " WHERE tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " AND tree.revision=state.applied_revision AND tree.tombstone=0" +
    parent_folder(ConstText("parent"), ConstText("parent_link")) +
    " AND parent_state.placeholder_presence='present' AND parent_state.remote_lifecycle='active'"
    " AND parent_state.local_mutation_state='clean' AND parent_state.conflict_state='none'"
    " AND parent_state.pending_remote_action='metadata' AND parent_tree.kind='folder' AND parent_tree.tombstone=0"
    " AND parent_tree.revision=parent_state.pending_revision AND parent_tree.revision>parent_state.applied_revision"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS parent_open WHERE parent_open.root_key=parent.root_key"
    " AND parent_open.local_object_id=parent.local_object_id"
    " AND parent_open.status IN ('pending','coalesced','planned','blocked')))";

// The completed parent of a re-linked file: settled, at its applied
// revision, named by the observed placement's collision key (its own key,
// "/", then the observed component ?12).
constexpr auto completed_parent =
    " AND EXISTS(SELECT 1 FROM local_objects AS parent" +
    parent_link_state_and_tree +
    " WHERE parent.root_key=object.root_key AND parent.linked_item_id=relinked.parent_item_id" +
    parent_folder(ConstText("parent"), ConstText("parent_link")) +
    " AND lease.parent_local_identity=parent.platform_key"
    " AND parent_state.remote_lifecycle='active' AND parent_state.placeholder_presence='present'"
    " AND parent_state.local_mutation_state='clean' AND parent_state.conflict_state='none'"
    " AND parent_state.platform_identity_generation=parent_link.identity_generation"
    " AND parent_state.applied_revision=parent_tree.revision AND parent_state.pending_remote_action='none'"
    " AND parent_state.pending_revision IS NULL AND parent_tree.kind='folder' AND parent_tree.tombstone=0"
    " AND parent_tree.name=json_extract(parent.current_placement,'$.component')"
    " AND json_extract(parent.current_placement,'$.collision_key')||'/'||?12=json_extract(?11,'$.collision_key')" +
    quiet(ConstText("parent")) +
    " AND NOT EXISTS(SELECT 1 FROM local_terminal_deletion_facts AS parent_facts"
    " WHERE parent_facts.root_key=parent.root_key AND parent_facts.local_object_id=parent.local_object_id))";

// A running remote apply re-links the file to a new identity generation:
// the lease names the object at its old generation and the link's as the
// target.
constexpr auto relinked_by_running_apply =
    "EXISTS(SELECT 1 FROM operation_attempts AS attempt JOIN remote_apply_checkpoints AS checkpoint"
    " ON checkpoint.root_key=attempt.root_key AND checkpoint.operation_id=attempt.operation_id"
    " AND checkpoint.attempt_number=attempt.attempt_number"
    " JOIN remote_apply_lease_facts AS lease ON lease.root_key=attempt.root_key"
    " AND lease.operation_id=attempt.operation_id AND lease.attempt_number=attempt.attempt_number"
    " JOIN sync_tree_items AS relinked ON relinked.root_key=attempt.root_key"
    " AND relinked.item_id=object.linked_item_id"
    " JOIN root_authority_generations AS generation ON generation.root_key=authority.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    " WHERE attempt.root_key=object.root_key AND attempt.state='running'" +
    latest_attempt +
    " AND checkpoint.item_id=object.linked_item_id AND checkpoint.revision=relinked.revision"
    " AND relinked.revision=state.pending_revision AND relinked.revision>state.applied_revision"
    " AND relinked.kind='file' AND relinked.tombstone=0 AND state.remote_lifecycle='active'"
    " AND ((checkpoint.effect='relocate_same_link' AND lease.logical_size=object.current_size)"
    " OR (checkpoint.effect='update_online_only' AND checkpoint.expected_prior_presence='online_only'"
    " AND state.content_presence='online_only' AND state.pending_remote_action IN ('metadata','content')"
    " AND lease.logical_size=relinked.size AND json_extract(object.current_placement,'$.component')=relinked.name"
    " AND object.base_remote_revision IS NULL AND object.base_content_size IS NULL"
    " AND object.base_fingerprint IS NULL AND object.base_content_version IS NULL"
    " AND state.base_revision IS NULL AND state.base_content_version IS NULL"
    " AND state.base_content_fingerprint IS NULL))"
    " AND checkpoint.phase IN ('running_lease','cache_committed','handle_inspected')"
    " AND checkpoint.terminal_disposition IS NULL AND checkpoint.link_token=link.link_token"
    " AND checkpoint.identity_generation=link.identity_generation"
    " AND lease.source_local_identity=object.platform_key AND lease.expected_usn=object.observed_usn"
    " AND object.observed_usn>0 AND lease.prior_identity_generation=object.platform_identity_generation"
    " AND lease.target_identity_generation=link.identity_generation"
    " AND lease.target_identity_generation>lease.prior_identity_generation AND lease.item_kind='file'"
    " AND lease.parent_form='platform_local_identity' AND lease.target_root_tag=generation.root_tag"
    " AND lease.protected_component=relinked.name AND lease.modified_unix_ms=relinked.modified_unix_ms"
    " AND lease.parent_expected_identity=?13" +
    completed_parent + ")";

constexpr auto under_running_metadata_apply_text =
    "SELECT object.current_placement FROM local_objects AS object INDEXED BY local_objects_current_platform_idx"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN sync_scopes AS scope ON scope.root_key=object.root_key AND scope.scope_id=object.linked_scope_id"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.lifecycle='present'"
    " AND object.lifecycle<>'replaced' AND object.creation_evidence=?3 AND object.journal_id=?4"
    " AND object.observed_usn=?5 AND object.current_size=?6 AND object.current_modified_100ns=?7"
    " AND (?8=0 OR object.platform_identity_generation=?8) AND object.kind=?10 AND object.dirty_state='clean'"
    " AND state.platform_identity_generation=object.platform_identity_generation"
    " AND (object.platform_identity_generation=link.identity_generation OR (object.kind='file' AND " +
    relinked_by_running_apply + "))"
    " AND link.platform_local_identity=object.platform_key AND link.link_state='present'"
    " AND link.last_validated_usn=?5"
    " AND state.local_mutation_state='clean' AND state.conflict_state='none' AND state.placeholder_presence='present'"
    " AND (state.pending_remote_action<>'none' OR (state.pending_revision IS NULL AND " + parent_metadata_pending +
    "))"
    " AND scope.role IN ('owner','collaborator') AND authority.active_authority_generation=?9" +
    quiet(ConstText("object")) +
    " AND NOT EXISTS(SELECT 1 FROM local_terminal_deletion_facts AS facts WHERE facts.root_key=object.root_key"
    " AND facts.local_object_id=object.local_object_id)"
    " LIMIT 1";
}  // namespace

namespace settled_object_sql {

constinit const std::string_view find_settled_object_at_new_placement = settled_at_new_placement_text;
constinit const std::string_view find_namespace_undo_in_flight = undo_in_flight_text;
constinit const std::string_view find_object_under_running_metadata_apply = under_running_metadata_apply_text;
constinit const std::string_view find_object_replaced_by_remote_apply = replaced_by_remote_apply_text;
constinit const std::string_view find_object_under_running_content_apply = under_running_content_apply_text;

}  // namespace settled_object_sql

sql::Result<ObjectReplacedByRemoteApply> read_object_replaced_by_remote_apply(const sql::Row& row) {
  ObjectReplacedByRemoteApply r;
  sql::RowColumns c(row);
  c(r.parent_item_id)(r.scope_id)(r.parent_expected_identity)(r.current_placement)(r.parent_form);
  return c.finish(std::move(r));
}

sql::Result<ObjectUnderRunningContentApply> read_object_under_running_content_apply(const sql::Row& row) {
  ObjectUnderRunningContentApply r;
  sql::RowColumns c(row);
  c(r.current_placement)(r.parent_expected_identity)(r.parent_item_id)(r.scope_id);
  return c.finish(std::move(r));
}

sql::Result<NamespaceUndoRelocationRow> map_namespace_undo_relocation_row(const sql::Row& row) {
  NamespaceUndoRelocationRow r;
  return sql::RowColumns(row)(r.undo_payload)(r.prepared_context_json)(r.mutation_operation_id).finish(std::move(r));
}

}  // namespace velmora::core
