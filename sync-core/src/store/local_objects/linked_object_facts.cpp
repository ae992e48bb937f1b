#include "store/local_objects/linked_object_facts.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

using sql::ConstText;

// The entry saw exactly the object as it stands.
constexpr ConstText entry_observes_object =
    " AND entry.observed_platform_key=object.platform_key"
    " AND entry.observed_generation=object.platform_identity_generation"
    " AND entry.observed_creation_evidence=object.creation_evidence"
    " AND entry.observed_journal_id IS object.journal_id AND entry.observed_usn IS object.observed_usn";

// Two objects can answer only through a broken store; the order makes the
// answer independent of the query plan even then.
constexpr auto pending_metadata_text =
    "SELECT object.local_object_id,entry.event_id,COALESCE(entry.before_placement,"
    "(SELECT earlier.after_placement FROM local_observation_journal AS earlier WHERE earlier.root_key=object.root_key"
    " AND earlier.local_object_id=object.local_object_id AND earlier.sequence<object.local_change_sequence"
    " ORDER BY earlier.sequence DESC LIMIT 1))"
    " FROM local_objects AS object JOIN local_observation_journal AS entry ON entry.root_key=object.root_key"
    " AND entry.local_object_id=object.local_object_id AND entry.sequence=object.local_change_sequence"
    " AND entry.event_id=object.last_event_id"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3 AND object.journal_id=?4"
    " AND object.observed_usn=?5 AND object.current_size=?6 AND object.current_modified_100ns=?7"
    " AND (?8=0 OR object.platform_identity_generation=?8) AND object.lifecycle='present'"
    " AND object.lifecycle<>'replaced' AND object.dirty_state='dirty' AND object.kind='file'"
    " AND object.current_placement=?10 AND authority.active_authority_generation=?9"
    " AND entry.status='pending' AND entry.kind='metadata_modified' AND entry.source IN ('watcher_scan','initial_scan')"
    " AND entry.planned_operation_id IS NULL AND entry.suppression_operation_id IS NULL"
    " AND entry.suppression_key IS NULL AND entry.after_placement=object.current_placement" +
    entry_observes_object +
    " AND entry.observed_size=object.current_size AND entry.observed_modified_100ns=object.current_modified_100ns"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS other WHERE other.root_key=object.root_key"
    " AND other.local_object_id=object.local_object_id AND other.event_id<>entry.event_id"
    " AND other.status IN ('pending','coalesced','planned','blocked'))"
    " ORDER BY object.local_object_id LIMIT 1";

// A rename may be matched without an authority generation; a move always
// needs the active one. Taken in proposal order, so the answer does not
// depend on the query plan.
constexpr auto accepted_move_text =
    "SELECT p.proposal_id,p.destination_placement,p.proposal_kind FROM preoperation_proposals AS p"
    " JOIN local_observation_journal AS entry ON entry.root_key=p.root_key AND entry.event_id=p.event_id"
    " JOIN local_objects AS object ON object.root_key=p.root_key AND object.local_object_id=p.local_object_id"
    " WHERE p.root_key=?1 AND p.local_object_id=?2 AND p.sequence=?3 AND p.proposal_kind IN ('rename','move')"
    " AND p.decision_state='accepted' AND p.completion_state='pending' AND p.operation_id IS NULL"
    " AND p.sealed_upload_operation_id IS NULL AND p.sealed_upload_attempt_number IS NULL"
    " AND entry.sequence=p.sequence AND entry.source='cfapi'"
    " AND entry.kind=CASE p.proposal_kind WHEN 'rename' THEN 'renamed' ELSE 'moved' END"
    " AND entry.status='pending' AND entry.planned_operation_id IS NULL AND entry.suppression_operation_id IS NULL" +
    entry_observes_object +
    " AND entry.before_placement=p.source_placement AND entry.after_placement=p.destination_placement"
    " AND p.source_placement=object.current_placement AND object.platform_key=?4"
    " AND object.platform_identity_generation=?7 AND (object.current_placement=?5 OR p.destination_placement=?5)"
    " AND ((p.proposal_kind='rename' AND ?6 IS NULL) OR EXISTS(SELECT 1 FROM root_authority_state AS authority"
    " WHERE authority.root_key=p.root_key AND authority.active_authority_generation=?6))"
    " ORDER BY p.proposal_id LIMIT 1";

constexpr ConstText namespace_echo_placement_text =
    "SELECT object.current_placement FROM local_objects AS object"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key AND echo.operation_id=?4"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=object.root_key"
    " AND handoff.source_operation_id=echo.operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=object.root_key"
    " AND attempt.operation_id=handoff.mutation_operation_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3"
    " AND object.platform_identity_generation=?5 AND object.local_change_sequence=?6 AND object.lifecycle='present'"
    " AND object.dirty_state='dirty' AND object.creation_evidence=?7 AND object.current_size=?8"
    " AND object.observed_usn IS ?9"
    " AND json_extract(object.current_placement,'$.stable_parent.platform_key')=lower(hex(?10))"
    " AND echo.authority_generation=?11 AND echo.echo_state='echoed' AND echo.authoritative_echo_revision=?12"
    " AND handoff.authority_generation=?11 AND handoff.mutation_operation_id=?13"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id)"
    " AND attempt.state='succeeded'";

// The object with its item's live tree row, link and runtime state, all in
// the object's scope.
constexpr ConstText object_with_linked_item =
    " FROM local_objects AS object JOIN sync_tree_items AS tree ON tree.root_key=object.root_key"
    " AND tree.item_id=object.linked_item_id AND tree.scope_id=object.linked_scope_id"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " AND state.scope_id=object.linked_scope_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND tree.tombstone=0";

constexpr auto with_item_facts_text =
    "SELECT object.current_placement,object.creation_evidence,object.current_modified_100ns,object.current_size,"
    "object.journal_id,object.observed_usn,object.kind,object.platform_identity_generation,object.lifecycle,"
    "object.dirty_state,object.local_change_sequence,object.platform_key,tree.revision,tree.scope_id,tree.name,"
    "link.identity_generation,link.link_state,state.applied_revision,state.placeholder_presence,"
    "state.local_mutation_state,tree.modified_unix_ms" +
    object_with_linked_item + " AND tree.item_id=?3";

}  // namespace

namespace linked_object_fact_sql {

constinit const std::string_view find_pending_metadata_observation = pending_metadata_text;
constinit const std::string_view find_accepted_move_proposal = accepted_move_text;
constinit const std::string_view load_namespace_echo_placement = namespace_echo_placement_text;
constinit const std::string_view load_linked_object_with_item_facts = with_item_facts_text;

}  // namespace linked_object_fact_sql

sql::Result<PendingMetadataObservation> read_pending_metadata_observation(const sql::Row& row) {
  PendingMetadataObservation r;
  return sql::RowColumns(row)(r.local_object_id)(r.event_id)(r.prior_placement).finish(std::move(r));
}

sql::Result<AcceptedMoveProposal> read_accepted_move_proposal(const sql::Row& row) {
  AcceptedMoveProposal r;
  return sql::RowColumns(row)(r.proposal_id)(r.destination_placement)(r.proposal_kind).finish(std::move(r));
}

sql::Result<LinkedObjectWithItemFacts> read_linked_object_with_item_facts(const sql::Row& row) {
  LinkedObjectWithItemFacts r;
  sql::RowColumns c(row);
  c(r.current_placement)(r.creation_evidence)(r.current_modified_100ns)(r.current_size)(r.journal_id);
  c(r.observed_usn)(r.kind)(r.platform_identity_generation)(r.lifecycle)(r.dirty_state)(r.local_change_sequence);
  c(r.platform_key)(r.tree_revision)(r.scope_id)(r.name)(r.link_identity_generation)(r.link_state);
  c(r.applied_revision)(r.placeholder_presence)(r.local_mutation_state)(r.tree_modified_unix_ms);
  return c.finish(std::move(r));
}

}  // namespace velmora::core
