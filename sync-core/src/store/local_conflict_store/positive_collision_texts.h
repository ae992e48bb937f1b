#pragma once

// Positive collisions: unlinked local files that sit where a remote file
// sits (same folded name). The store knows them from the root's active
// collision scan and from the targeted witnesses a single-item scan left for
// the current writer fence. Both lists below start from that union, read
// through the row readers of local_conflict_rows.h. ?1 is always the root.

#include "store/db/sql_text.h"

namespace velmora::core::local_conflict_row_sql {

// The rows of the root's active collision scan with their object columns.
inline constexpr sql::ConstText positive_collision_scan_rows =
    "SELECT projection.root_key AS root_key,projection.local_identity AS local_identity,"
    "projection.relative_placement AS relative_placement,projection.collision_key AS collision_key,"
    "projection.kind AS kind,projection.size AS size,scanned.local_object_id AS local_object_id,"
    "scanned.platform_key AS platform_key,scanned.creation_evidence AS creation_evidence,"
    "scanned.event_id AS event_id"
    " FROM sync_roots AS scan_root JOIN local_collision_projection AS projection"
    " ON projection.root_key=scan_root.root_key AND projection.scan_id=scan_root.active_collision_scan_id"
    " JOIN local_scan_identity_projection AS scanned ON scanned.root_key=projection.root_key"
    " AND scanned.scan_id=projection.scan_id AND scanned.relative_placement=projection.relative_placement"
    " WHERE scan_root.root_key=?1";

// A witness counts only under the fence it was written for, and only while
// its object and journal entry still hold exactly what the scan saw; one
// the active scan already lists is not counted twice.
template <std::size_t A, std::size_t P, std::size_t S, std::size_t M>
constexpr auto positive_collision_witness_rows(const sql::ConstText<A>& authority,
                                               const sql::ConstText<P>& provider,
                                               const sql::ConstText<S>& session,
                                               const sql::ConstText<M>& membership) {
  return "SELECT witness.root_key,witness.local_identity,witness.relative_placement,witness.collision_key,'file',"
         "witness.size,witness.local_object_id,witness.platform_key,witness.creation_evidence,witness.event_id"
         " FROM temp.local_conflict_targeted_witnesses AS witness"
         " JOIN local_objects AS witnessed ON witnessed.root_key=witness.root_key"
         " AND witnessed.local_object_id=witness.local_object_id"
         " JOIN local_observation_journal AS witnessed_entry ON witnessed_entry.root_key=witness.root_key"
         " AND witnessed_entry.local_object_id=witness.local_object_id AND witnessed_entry.sequence=witness.sequence"
         " WHERE witness.root_key=?1 AND witness.authority=" +
         authority + " AND witness.provider=" + provider + " AND witness.session=" + session +
         " AND witness.membership=" + membership +
         " AND witness.epoch>0"
         " AND witnessed.lifecycle='present' AND witnessed.kind='file' AND witnessed.dirty_state='dirty'"
         " AND witnessed.linked_item_id IS NULL AND witnessed.linked_scope_id IS NULL"
         " AND witnessed.platform_key=witness.platform_key AND witnessed.creation_evidence=witness.creation_evidence"
         " AND witnessed.platform_identity_generation=witness.identity_generation"
         " AND witnessed.local_change_sequence=witness.sequence AND witnessed.last_event_id=witness.event_id"
         " AND witnessed.current_placement=witness.placement AND witnessed.current_size=witness.size"
         " AND witnessed.current_modified_100ns=witness.modified_100ns AND witnessed.journal_id=witness.journal_id"
         " AND witnessed.observed_usn=witness.usn"
         " AND witnessed_entry.event_id=witness.event_id"
         " AND witnessed_entry.observed_platform_key=witness.platform_key"
         " AND witnessed_entry.observed_generation=witness.identity_generation"
         " AND witnessed_entry.observed_creation_evidence=witness.creation_evidence"
         " AND witnessed_entry.observed_size=witness.size"
         " AND witnessed_entry.observed_modified_100ns=witness.modified_100ns"
         " AND witnessed_entry.observed_journal_id=witness.journal_id AND witnessed_entry.observed_usn=witness.usn"
         " AND witnessed_entry.status='pending' AND witnessed_entry.planned_operation_id IS NULL"
         " AND witnessed_entry.suppression_operation_id IS NULL"
         " AND NOT EXISTS(SELECT 1 FROM sync_roots AS seen_root JOIN local_collision_projection AS seen"
         " ON seen.root_key=seen_root.root_key AND seen.scan_id=seen_root.active_collision_scan_id"
         " JOIN local_scan_identity_projection AS seen_object ON seen_object.root_key=seen.root_key"
         " AND seen_object.scan_id=seen.scan_id AND seen_object.relative_placement=seen.relative_placement"
         " WHERE seen_root.root_key=witness.root_key AND seen_object.local_object_id=witness.local_object_id"
         " AND seen_object.event_id=witness.event_id AND seen_object.platform_key=witness.platform_key"
         " AND seen_object.creation_evidence=witness.creation_evidence AND seen.collision_key=witness.collision_key"
         " AND seen.kind='file' AND seen.size=witness.size)";
}

// "WITH positive_collision AS (...)" with the four witness fence parameters
// given as parameter texts ("?4"); the caller's statement follows.
template <std::size_t A, std::size_t P, std::size_t S, std::size_t M>
constexpr auto positive_collision_prefix(const sql::ConstText<A>& authority, const sql::ConstText<P>& provider,
                                         const sql::ConstText<S>& session, const sql::ConstText<M>& membership) {
  return "WITH positive_collision AS (" + positive_collision_scan_rows + " UNION ALL " +
         positive_collision_witness_rows(authority, provider, session, membership) + ")";
}

// The parent a file's placement names must be the item's parent: the root
// anchor (the active generation's directory) for an item directly under the
// root scope's root folder, or the present, clean folder linked to the
// item's parent, its link validated at the folder's USN and its placeholder
// present, clean and without conflict. Reads `placed` (the file object),
// `item` and `active` (the active authority generation).
inline constexpr sql::ConstText placement_names_item_parent =
    " AND CASE json_extract(placed.current_placement,'$.stable_parent.kind')"
    " WHEN 'root_anchor' THEN json_extract(placed.current_placement,'$.stable_parent.platform_key')"
    "=lower(hex(active.root_directory_identity))"
    " AND EXISTS(SELECT 1 FROM scope_root_identities AS scope_root JOIN sync_scopes AS root_scope"
    " ON root_scope.root_key=scope_root.root_key AND root_scope.scope_id=scope_root.scope_id"
    " WHERE scope_root.root_key=item.root_key AND scope_root.scope_id=item.scope_id"
    " AND scope_root.item_id=item.parent_item_id AND root_scope.virtual_path='/')"
    " WHEN 'platform_directory' THEN EXISTS(SELECT 1 FROM local_objects AS folder"
    " JOIN platform_item_links AS folder_link ON folder_link.root_key=folder.root_key"
    " AND folder_link.item_id=folder.linked_item_id AND folder_link.scope_id=folder.linked_scope_id"
    " JOIN item_runtime_states AS folder_state ON folder_state.root_key=folder.root_key"
    " AND folder_state.item_id=folder.linked_item_id"
    " WHERE folder.root_key=item.root_key AND folder.linked_item_id=item.parent_item_id"
    " AND folder.linked_scope_id=item.scope_id AND folder.kind='folder' AND folder.lifecycle='present'"
    " AND folder.dirty_state='clean'"
    " AND lower(hex(folder.platform_key))=json_extract(placed.current_placement,'$.stable_parent.platform_key')"
    " AND folder.creation_evidence=json_extract(placed.current_placement,'$.stable_parent.creation_100ns')"
    " AND folder_link.link_state='present' AND folder_link.platform_local_identity=folder.platform_key"
    " AND folder_link.identity_generation=folder.platform_identity_generation"
    " AND folder_link.last_validated_usn=folder.observed_usn"
    " AND folder_state.placeholder_presence='present' AND folder_state.local_mutation_state='clean'"
    " AND folder_state.conflict_state='none')"
    " ELSE 0 END";

// ?1 root, ?2 collision key, ?3 remote item, ?4 active authority generation
// (also the witness authority), ?5..?7 witness provider, session and
// membership. The unlinked file holding the item's name; the caller takes
// one row as the answer and two as ambiguity.
inline constexpr auto positive_collision_match_text =
    positive_collision_prefix(sql::ConstText("?4"), sql::ConstText("?5"), sql::ConstText("?6"),
                              sql::ConstText("?7")) +
    " SELECT collision.local_identity,placed.local_change_sequence FROM positive_collision AS collision"
    " JOIN local_objects AS placed ON placed.root_key=collision.root_key"
    " AND placed.local_object_id=collision.local_object_id"
    " JOIN sync_tree_items AS item ON item.root_key=collision.root_key AND item.item_id=?3"
    " JOIN sync_scopes AS scope ON scope.root_key=item.root_key AND scope.scope_id=item.scope_id"
    " JOIN sync_tree_items AS parent ON parent.root_key=item.root_key AND parent.item_id=item.parent_item_id"
    " JOIN root_authority_state AS authority ON authority.root_key=collision.root_key"
    " JOIN root_authority_generations AS active ON active.root_key=authority.root_key"
    " AND active.authority_generation=authority.active_authority_generation"
    " JOIN sync_root_platforms AS platform ON platform.root_key=active.root_key"
    " WHERE collision.root_key=?1 AND collision.collision_key=?2 AND collision.kind='file'"
    " AND placed.linked_item_id IS NULL AND placed.linked_scope_id IS NULL"
    " AND scope.role IN ('owner','collaborator')"
    " AND parent.kind='folder' AND parent.tombstone=0 AND parent.scope_id=item.scope_id"
    " AND authority.active_authority_generation=?4 AND platform.platform='windows'"
    " AND platform.registration_tag=active.root_tag AND platform.provider_registration_version=active.provider_version" +
    placement_names_item_parent + " ORDER BY placed.local_object_id LIMIT 2";
inline constexpr std::string_view positive_collision_match = positive_collision_match_text;

// ?1 root, ?2 remote item, ?3 the positive collision's local identity or
// NULL, ?4 local change sequence, ?5 active authority generation (also the
// witness authority), ?6 the collision key used when the item holds no name
// reservation, ?7..?9 witness provider, session and membership. The item's
// current dirty local version: a present file whose journal entry at that
// sequence still records exactly its facts and placement, under the item's
// name and reserved key, linked to the item or proven by the positive
// collision, with nothing newer journalled and no proposal in flight.
inline constexpr auto saved_copy_source_candidates_text =
    positive_collision_prefix(sql::ConstText("?5"), sql::ConstText("?7"), sql::ConstText("?8"),
                              sql::ConstText("?9")) +
    " SELECT placed.local_object_id,placed.platform_key,placed.platform_identity_generation,"
    "placed.local_change_sequence,placed.creation_evidence,placed.current_modified_100ns,placed.current_size,"
    "placed.journal_id,placed.observed_usn,placed.current_placement,placed.base_remote_revision,"
    "placed.base_content_version,placed.base_fingerprint"
    " FROM local_objects AS placed"
    " JOIN local_observation_journal AS entry ON entry.root_key=placed.root_key"
    " AND entry.local_object_id=placed.local_object_id AND entry.sequence=placed.local_change_sequence"
    " JOIN sync_tree_items AS item ON item.root_key=placed.root_key AND item.item_id=?2"
    " JOIN root_authority_state AS authority ON authority.root_key=placed.root_key"
    " WHERE placed.root_key=?1 AND placed.lifecycle='present' AND placed.kind='file'"
    " AND placed.dirty_state='dirty' AND placed.local_change_sequence=?4 AND placed.observed_usn>0"
    " AND placed.journal_id IS NOT NULL"
    " AND entry.kind IN ('created','content_modified') AND entry.status IN ('pending','planned')"
    " AND entry.suppression_operation_id IS NULL"
    " AND entry.observed_platform_key=placed.platform_key"
    " AND entry.observed_generation=placed.platform_identity_generation"
    " AND entry.observed_creation_evidence=placed.creation_evidence AND entry.observed_size=placed.current_size"
    " AND entry.observed_modified_100ns=placed.current_modified_100ns"
    " AND entry.observed_journal_id=placed.journal_id AND entry.observed_usn=placed.observed_usn"
    " AND entry.after_placement=placed.current_placement"
    " AND item.kind='file' AND item.tombstone=0 AND authority.active_authority_generation=?5"
    " AND json_extract(placed.current_placement,'$.component')=item.name"
    // An item may hold its name under a reservation; only without one does
    // the caller's key stand in.
    " AND CASE WHEN EXISTS(SELECT 1 FROM namespace_reservations AS reserved WHERE reserved.root_key=item.root_key"
    " AND reserved.reservation_owner_kind='item' AND reserved.reservation_owner_id=item.item_id)"
    " THEN EXISTS(SELECT 1 FROM namespace_reservations AS reserved WHERE reserved.root_key=item.root_key"
    " AND reserved.reservation_owner_kind='item' AND reserved.reservation_owner_id=item.item_id"
    " AND reserved.collision_key=json_extract(placed.current_placement,'$.collision_key'))"
    " ELSE json_extract(placed.current_placement,'$.collision_key')=?6 END"
    " AND ((placed.linked_item_id=item.item_id AND placed.linked_scope_id=item.scope_id)"
    " OR (placed.linked_item_id IS NULL AND ?3 IS NOT NULL AND EXISTS(SELECT 1 FROM positive_collision AS collision"
    " WHERE collision.root_key=placed.root_key AND collision.local_identity=?3 AND collision.kind='file'"
    " AND collision.local_object_id=placed.local_object_id AND collision.platform_key=placed.platform_key"
    " AND collision.creation_evidence=placed.creation_evidence AND collision.event_id=placed.last_event_id"
    " AND collision.collision_key=json_extract(placed.current_placement,'$.collision_key')"
    " AND collision.size=placed.current_size)))"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=placed.root_key"
    " AND proposal.local_object_id=placed.local_object_id AND proposal.completion_state='pending')"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS newer WHERE newer.root_key=placed.root_key"
    " AND newer.local_object_id=placed.local_object_id AND newer.sequence>placed.local_change_sequence)"
    " ORDER BY placed.local_object_id LIMIT 2";
inline constexpr std::string_view saved_copy_source_candidates = saved_copy_source_candidates_text;

}  // namespace velmora::core::local_conflict_row_sql
