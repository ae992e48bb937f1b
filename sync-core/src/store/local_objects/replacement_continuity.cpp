#include "store/local_objects/replacement_continuity.h"

#include "model/json/codec.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

using sql::ConstText;

// The seven row sources of both rename proofs: the old object, its lane and
// successor, its proposal, its terminal observation, the rename observation
// the proposal was made for, and the successor's first observation.
constexpr ConstText rename_row_sources =
    " FROM local_objects AS old"
    " JOIN local_replacement_lanes AS lane ON lane.root_key=old.root_key"
    " AND lane.old_local_object_id=old.local_object_id"
    " JOIN local_objects AS successor ON successor.root_key=old.root_key"
    " AND successor.local_object_id=lane.new_local_object_id"
    " JOIN preoperation_proposals AS p ON p.root_key=old.root_key AND p.local_object_id=old.local_object_id"
    " JOIN local_observation_journal AS terminal ON terminal.root_key=old.root_key"
    " AND terminal.local_object_id=old.local_object_id AND terminal.event_id=old.last_event_id"
    " AND terminal.sequence=old.local_change_sequence"
    " JOIN local_observation_journal AS renamed ON renamed.root_key=old.root_key"
    " AND renamed.local_object_id=old.local_object_id AND renamed.event_id=p.event_id AND renamed.sequence=p.sequence"
    " JOIN local_observation_journal AS initial ON initial.root_key=old.root_key"
    " AND initial.local_object_id=successor.local_object_id AND initial.sequence=old.local_change_sequence+1";

constexpr auto unsuppressed_entry(const auto& e) {
  return " AND " + e + ".suppression_key IS NULL AND " + e + ".suppression_operation_id IS NULL";
}

// The entry saw exactly the old object as it stands, size and time included.
constexpr auto observes_old(const auto& e) {
  return " AND " + e + ".observed_platform_key=old.platform_key AND " + e +
         ".observed_generation=old.platform_identity_generation AND " + e +
         ".observed_creation_evidence=old.creation_evidence AND " + e + ".observed_journal_id=old.journal_id AND " +
         e + ".observed_usn=old.observed_usn AND " + e + ".observed_size=old.current_size AND " + e +
         ".observed_modified_100ns=old.current_modified_100ns";
}

// A settled rename within one folder, made without any operation.
constexpr auto accepted_in_folder_rename =
    " AND successor.local_object_id<>old.local_object_id AND successor.platform_key<>old.platform_key"
    " AND p.proposal_kind='rename' AND p.decision_state='accepted' AND p.completion_state='completed'"
    " AND p.operation_id IS NULL AND p.sealed_upload_operation_id IS NULL AND p.sealed_upload_attempt_number IS NULL"
    " AND p.sequence=old.local_change_sequence+1 AND p.source_placement=old.current_placement"
    " AND p.destination_placement<>p.source_placement"
    " AND json_extract(p.destination_placement,'$.stable_parent')=json_extract(p.source_placement,'$.stable_parent')"
    " AND renamed.source='cfapi' AND renamed.kind='renamed' AND renamed.status='settled'"
    " AND renamed.planned_operation_id IS NULL" +
    unsuppressed_entry(ConstText("renamed")) +
    " AND renamed.before_placement=p.source_placement AND renamed.after_placement=p.destination_placement" +
    observes_old(ConstText("renamed")) +
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_lanes AS branch WHERE branch.root_key=old.root_key"
    " AND branch.old_local_object_id=old.local_object_id AND branch.new_local_object_id<>lane.new_local_object_id)"
    " AND (SELECT COUNT(*) FROM local_observation_journal AS history WHERE history.root_key=old.root_key"
    " AND history.local_object_id=old.local_object_id)<=32";

// The old object's last edit, seen by a scan at its place.
constexpr auto terminal_content_edit =
    " AND terminal.kind='content_modified'" + unsuppressed_entry(ConstText("terminal")) +
    observes_old(ConstText("terminal")) +
    " AND terminal.after_placement=old.current_placement"
    " AND (terminal.before_placement IS NULL OR terminal.before_placement=old.current_placement)";

// The successor's first scan saw a newer file of the same volume journal at
// the old object's place.
constexpr auto successor_first_seen =
    " AND initial.kind='content_modified'" + unsuppressed_entry(ConstText("initial")) +
    " AND initial.observed_platform_key=successor.platform_key"
    " AND initial.observed_generation=successor.platform_identity_generation"
    " AND initial.observed_creation_evidence=successor.creation_evidence"
    " AND initial.observed_journal_id=old.journal_id AND initial.observed_usn>old.observed_usn"
    " AND initial.after_placement=old.current_placement";

constexpr auto listed(const auto& column, const auto& list) {
  return " " + column + " IN (SELECT value FROM json_each(" + list + "))";
}

// Nothing on the old object beyond what the caller accounts for: every other
// journal entry is a settled scan of the same file at its place (NULLs count
// as different), and no snapshot, echo, bind obligation or task source event
// is left over.
constexpr auto nothing_unaccounted(const auto& sources, const auto& operations, const auto& events,
                                   const auto& sequences) {
  return " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS other WHERE other.root_key=old.root_key"
         " AND other.local_object_id=old.local_object_id AND other.event_id<>renamed.event_id AND NOT" +
         listed(ConstText("other.event_id"), events) +
         " AND (other.sequence>old.local_change_sequence OR other.source NOT IN " + sources +
         " OR other.kind<>'content_modified' OR other.status<>'settled' OR other.planned_operation_id IS NOT NULL"
         " OR other.suppression_key IS NOT NULL OR other.suppression_operation_id IS NOT NULL"
         " OR other.observed_platform_key IS NOT old.platform_key"
         " OR other.observed_generation IS NOT old.platform_identity_generation"
         " OR other.observed_creation_evidence IS NOT old.creation_evidence"
         " OR other.observed_journal_id IS NOT old.journal_id OR other.observed_usn IS NULL OR other.observed_usn<=0"
         " OR other.observed_usn>old.observed_usn OR other.after_placement IS NOT old.current_placement"
         " OR (other.before_placement IS NOT NULL AND other.before_placement<>old.current_placement)))"
         " AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=old.root_key"
         " AND snapshot.local_object_id=old.local_object_id AND NOT" +
         listed(ConstText("snapshot.sequence"), sequences) +
         ")"
         " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=old.root_key"
         " AND echo.local_object_id=old.local_object_id AND NOT" +
         listed(ConstText("echo.operation_id"), operations) +
         ")"
         " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=old.root_key"
         " AND bind.new_local_object_id=old.local_object_id AND NOT" +
         listed(ConstText("bind.file_update_operation_id"), operations) +
         ")"
         " AND NOT EXISTS(SELECT 1 FROM operation_tasks AS task JOIN json_each(task.source_event_ids) AS source_event"
         " JOIN local_observation_journal AS sourced ON sourced.root_key=task.root_key"
         " AND sourced.event_id=source_event.value WHERE task.root_key=old.root_key"
         " AND sourced.local_object_id=old.local_object_id AND NOT" +
         listed(ConstText("task.operation_id"), operations) + ")";
}

constexpr ConstText scan_sources = "('watcher_scan','initial_scan')";

constexpr auto match_text =
    "SELECT CASE WHEN COUNT(*)=1 THEN MAX(p.destination_placement) END" + rename_row_sources +
    " WHERE old.root_key=?1 AND old.local_object_id=?8 AND old.platform_key=?2 AND old.creation_evidence=?3"
    " AND old.kind='file' AND old.lifecycle='replaced' AND old.dirty_state='dirty'"
    " AND old.linked_item_id IS NOT NULL AND old.linked_scope_id IS NOT NULL AND old.base_remote_revision>=0"
    " AND old.base_content_version>0 AND old.base_content_size>=0 AND length(old.base_fingerprint) IN (32,64)"
    " AND length(old.journal_id)=8 AND old.observed_usn>0"
    " AND successor.kind='file' AND successor.linked_item_id=old.linked_item_id"
    " AND successor.linked_scope_id=old.linked_scope_id" +
    accepted_in_folder_rename + terminal_content_edit +
    " AND terminal.source IN " + scan_sources +
    " AND ((?7=0 AND terminal.status='settled' AND terminal.planned_operation_id IS NULL)"
    " OR (?7<>0 AND ((terminal.status='planned' AND" +
    listed(ConstText("terminal.planned_operation_id"), ConstText("?4")) +
    ") OR (terminal.status IN ('pending','settled') AND terminal.planned_operation_id IS NULL AND" +
    listed(ConstText("terminal.event_id"), ConstText("?5")) + "))))" + successor_first_seen +
    " AND initial.source IN " + scan_sources +
    " AND initial.status IN ('pending','coalesced','planned','settled')" +
    nothing_unaccounted(scan_sources, ConstText("?4"), ConstText("?5"), ConstText("?6")) +
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS open WHERE open.root_key=old.root_key"
    " AND open.local_object_id=old.local_object_id AND open.proposal_id<>p.proposal_id"
    " AND open.decision_state IN ('pending','accepted') AND open.completion_state='pending')";

// The first row is taken in proposal order, so the answer does not depend on
// the query plan.
constexpr auto destination_text =
    "SELECT p.destination_placement" + rename_row_sources +
    " WHERE old.root_key=?1 AND old.local_object_id=?2 AND successor.platform_key=?6"
    " AND successor.creation_evidence=?7" +
    accepted_in_folder_rename + terminal_content_edit +
    " AND terminal.source='watcher_scan'"
    " AND ((terminal.status='settled' AND terminal.planned_operation_id IS NULL) OR (terminal.status='planned' AND" +
    listed(ConstText("terminal.planned_operation_id"), ConstText("?3")) + "))" + successor_first_seen +
    " AND initial.source='watcher_scan' AND initial.status='settled'" +
    nothing_unaccounted(ConstText("('watcher_scan')"), ConstText("?3"), ConstText("?4"), ConstText("?5")) +
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS other_proposal"
    " WHERE other_proposal.root_key=old.root_key AND other_proposal.local_object_id=old.local_object_id"
    " AND other_proposal.proposal_id<>p.proposal_id)"
    " ORDER BY p.proposal_id LIMIT 1";

constexpr ConstText in_place_successor_text =
    "SELECT child.local_object_id FROM local_replacement_lanes AS lane"
    " JOIN local_objects AS old ON old.root_key=lane.root_key AND old.local_object_id=lane.old_local_object_id"
    " JOIN local_objects AS child ON child.root_key=lane.root_key AND child.local_object_id=lane.new_local_object_id"
    " WHERE lane.root_key=?1 AND lane.old_local_object_id=?2 AND old.kind='file' AND old.lifecycle='replaced'"
    " AND child.kind='file' AND child.linked_item_id=old.linked_item_id AND child.linked_scope_id=old.linked_scope_id"
    " AND child.current_placement=old.current_placement AND child.journal_id=old.journal_id"
    " AND old.local_change_sequence<child.local_change_sequence AND old.observed_usn>0"
    " AND child.observed_usn>=old.observed_usn";

constexpr ConstText planned_base = "json_extract(source.payload,'$.payload.LocalMutationPlanV1.base.";

// Several completed binds may lead to one object; the first in operation
// order answers, so the answer does not depend on the query plan.
constexpr auto completed_bind_text =
    "SELECT bind.file_update_operation_id FROM local_replacement_bind_obligations AS bind"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=bind.root_key"
    " AND echo.operation_id=bind.file_update_operation_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=echo.root_key"
    " AND entry.local_object_id=echo.local_object_id AND entry.sequence=echo.sequence"
    " JOIN operation_tasks AS source ON source.root_key=entry.root_key"
    " AND source.operation_id=entry.planned_operation_id"
    " JOIN local_objects AS old ON old.root_key=bind.root_key AND old.local_object_id=?3"
    " WHERE bind.root_key=?1 AND bind.new_local_object_id=?2 AND bind.state='completed'"
    " AND echo.expected_revision=old.base_remote_revision"
    " AND " + planned_base + "revision')=old.base_remote_revision"
    " AND " + planned_base + "content_version')=old.base_content_version"
    " AND " + planned_base + "fingerprint')=old.base_fingerprint"
    " ORDER BY bind.file_update_operation_id LIMIT 1";

}  // namespace

namespace replacement_continuity_sql {

constinit const std::string_view match_renamed_replacement_base = match_text;
constinit const std::string_view find_renamed_replacement_destination = destination_text;
constinit const std::string_view find_in_place_successor = in_place_successor_text;
constinit const std::string_view find_completed_bind_with_base = completed_bind_text;

}  // namespace replacement_continuity_sql

namespace {

struct AccountedLists {
  std::string operations;
  std::string events;
  std::string sequences;
};

AccountedLists as_json(const AccountedReplacementRows& rows) {
  return {json::write(rows.operation_ids), json::write(rows.event_ids), json::write(rows.snapshot_sequences)};
}

}  // namespace

sql::Result<std::optional<std::string>> match_renamed_replacement_base(sql::Connection& conn, const RootKey& root,
                                                                       const PlatformKey& old_platform_key,
                                                                       std::int64_t old_creation_evidence,
                                                                       const AccountedReplacementRows& accounted,
                                                                       bool open_plan,
                                                                       const LocalObjectId& old_object) {
  const AccountedLists lists = as_json(accounted);
  return conn.query_single_row(replacement_continuity_sql::match_renamed_replacement_base,
                               {root.view(), sql::blob(old_platform_key.bytes()), old_creation_evidence,
                                lists.operations, lists.events, lists.sequences, open_plan ? 1 : 0,
                                sql::blob(old_object.bytes())},
                               [](const sql::Row& row) { return row.opt_text(0); });
}

sql::Result<std::string> find_renamed_replacement_destination(sql::Connection& conn, const RootKey& root,
                                                              const LocalObjectId& old_object,
                                                              const AccountedReplacementRows& accounted,
                                                              const PlatformKey& successor_platform_key,
                                                              std::int64_t successor_creation_evidence) {
  const AccountedLists lists = as_json(accounted);
  return conn.query_single_row(replacement_continuity_sql::find_renamed_replacement_destination,
                               {root.view(), sql::blob(old_object.bytes()), lists.operations, lists.events,
                                lists.sequences, sql::blob(successor_platform_key.bytes()),
                                successor_creation_evidence},
                               [](const sql::Row& row) { return row.text(0); });
}

sql::Result<sql::Bytes> find_in_place_successor(sql::Connection& conn, const RootKey& root,
                                                const LocalObjectId& old_object) {
  return conn.query_single_row(replacement_continuity_sql::find_in_place_successor,
                               {root.view(), sql::blob(old_object.bytes())},
                               [](const sql::Row& row) { return row.blob(0); });
}

sql::Result<std::string> find_completed_bind_with_base(sql::Connection& conn, const RootKey& root,
                                                       const LocalObjectId& new_object,
                                                       const LocalObjectId& old_object) {
  return conn.query_single_row(replacement_continuity_sql::find_completed_bind_with_base,
                               {root.view(), sql::blob(new_object.bytes()), sql::blob(old_object.bytes())},
                               [](const sql::Row& row) { return row.text(0); });
}

}  // namespace velmora::core
