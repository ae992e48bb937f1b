#pragma once

// The replacement lane an office editor's save leaves behind, as one FROM
// and WHERE text: the edited file (office_old) renamed away by an accepted,
// completed rename (office_proposal, its journal entry office_journal), the
// new file in its place (office_new) holding the same base, and the refresh
// handed off to the editor (office_origin carries the hand-off; the
// refresh's checkpoint, lease facts and cancelled attempt). The statements
// that read it add "AND office_lane.root_key=?1 AND ..." after it; it has no
// parameters of its own.

#include "store/operation_store/activity_store/office_source_usn.h"
#include "store/db/sql_text.h"

namespace velmora::core {

inline constexpr auto office_lane_from_clause =
    " FROM local_replacement_lanes AS office_lane"
    " JOIN local_objects AS office_old ON office_old.root_key=office_lane.root_key"
    "  AND office_old.local_object_id=office_lane.old_local_object_id"
    " JOIN local_objects AS office_new ON office_new.root_key=office_lane.root_key"
    "  AND office_new.local_object_id=office_lane.new_local_object_id"
    " JOIN preoperation_proposals AS office_proposal ON office_proposal.root_key=office_old.root_key"
    "  AND office_proposal.local_object_id=office_old.local_object_id"
    " JOIN local_observation_journal AS office_journal ON office_journal.root_key=office_proposal.root_key"
    "  AND office_journal.event_id=office_proposal.event_id"
    " JOIN preoperation_proposals AS office_origin ON office_origin.root_key=office_proposal.root_key"
    "  AND office_origin.local_object_id=office_proposal.local_object_id AND office_origin.decision_state='accepted'"
    "  AND office_origin.office_handoff_operation_id IS NOT NULL"
    " JOIN local_observation_journal AS office_origin_journal ON office_origin_journal.root_key=office_origin.root_key"
    "  AND office_origin_journal.event_id=office_origin.event_id"
    " JOIN remote_apply_checkpoints AS office_checkpoint ON office_checkpoint.root_key=office_origin.root_key"
    "  AND office_checkpoint.operation_id=office_origin.office_handoff_operation_id"
    "  AND office_checkpoint.attempt_number=office_origin.office_handoff_attempt_number"
    " JOIN remote_apply_lease_facts AS office_lease ON office_lease.root_key=office_checkpoint.root_key"
    "  AND office_lease.operation_id=office_checkpoint.operation_id"
    "  AND office_lease.attempt_number=office_checkpoint.attempt_number"
    " JOIN operation_attempts AS office_attempt ON office_attempt.root_key=office_checkpoint.root_key"
    "  AND office_attempt.operation_id=office_checkpoint.operation_id"
    "  AND office_attempt.attempt_number=office_checkpoint.attempt_number"
    // The two files: one item, one placement, one base.
    " WHERE office_old.lifecycle IN ('replaced', 'missing') AND office_old.kind='file' AND office_new.kind='file'"
    " AND office_new.platform_key<>office_old.platform_key"
    " AND office_new.local_change_sequence>=office_old.local_change_sequence+1"
    " AND office_proposal.sequence>=office_old.local_change_sequence+1"
    " AND office_new.linked_item_id=office_old.linked_item_id AND office_new.linked_scope_id=office_old.linked_scope_id"
    " AND office_old.linked_item_id=office_checkpoint.item_id"
    " AND office_old.current_placement=office_proposal.source_placement"
    " AND office_new.current_placement=office_proposal.source_placement"
    " AND office_new.base_remote_revision=office_old.base_remote_revision"
    " AND office_new.base_content_version=office_old.base_content_version"
    " AND office_new.base_fingerprint=office_old.base_fingerprint"
    " AND office_new.base_content_size=office_old.base_content_size"
    " AND office_new.base_remote_revision>=0 AND office_new.base_content_version>0"
    // The rename that moved the edited file away: the hand-off's own, or a
    // later one after a cancelled hand-off rename.
    " AND office_proposal.proposal_kind='rename' AND office_proposal.decision_state='accepted'"
    " AND office_proposal.completion_state='completed'"
    " AND (office_proposal.proposal_id=office_origin.proposal_id OR (office_proposal.office_handoff_operation_id IS NULL"
    "  AND office_origin.completion_state='cancelled' AND office_origin.sequence<office_proposal.sequence))"
    " AND office_journal.local_object_id=office_old.local_object_id AND office_journal.sequence=office_proposal.sequence"
    " AND office_journal.source='cfapi' AND office_journal.kind='renamed' AND office_journal.status='settled'"
    " AND office_journal.before_placement=office_proposal.source_placement"
    " AND office_journal.after_placement=office_proposal.destination_placement"
    " AND office_journal.observed_platform_key=office_old.platform_key"
    " AND office_journal.observed_generation=office_old.platform_identity_generation"
    " AND office_journal.observed_creation_evidence=office_old.creation_evidence"
    " AND office_journal.observed_journal_id=office_old.journal_id"
    " AND office_journal.observed_usn>=office_lease.expected_usn"
    // The refresh's lease was taken on the edited file.
    " AND office_lease.source_local_identity=office_old.platform_key"
    " AND office_lease.prior_identity_generation=office_old.platform_identity_generation AND" +
    office_source_usn_clause +
    " AND office_lease.expected_usn>0"
    " AND office_lease.target_identity_generation=office_lease.prior_identity_generation+1"
    " AND office_lease.target_identity_generation=office_checkpoint.identity_generation"
    " AND office_lease.content_version>0 AND office_lease.logical_size>=0"
    " AND json_extract(office_proposal.source_placement,'$.component')=office_lease.protected_component"
    " AND office_checkpoint.effect='refresh_resident'"
    " AND office_checkpoint.phase IN ('running_lease', 'cache_committed', 'handle_inspected')"
    " AND office_checkpoint.terminal_disposition='pre_effect_local_editor_handoff'"
    " AND office_checkpoint.prepared_context_json IS NOT NULL"
    " AND office_attempt.state='cancelled' AND office_attempt.failure_category='local_mutation_superseded'";

}  // namespace velmora::core
