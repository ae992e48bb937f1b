#pragma once

// Whether a folder named by a placement's stable parent (its platform key as
// lower-case hexadecimal and its creation evidence) may stand for a remote
// item: present and unchanged, its link current and agreeing with it, its
// item settled. Each question is one statement over the alias "parent" for
// the folder's local object; "absent" is no row, which each caller takes as
// it says.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace parent_folder_sql {
// The folder is clean, or its only news is its last journal entry, a
// pending unplanned metadata change.
inline constexpr sql::ConstText clean_or_metadata_dirty =
    " (parent.dirty_state='clean' OR (parent.dirty_state='dirty'"
    " AND EXISTS(SELECT 1 FROM local_observation_journal AS last WHERE last.root_key=parent.root_key"
    " AND last.event_id=parent.last_event_id AND last.status='pending' AND last.kind='metadata_modified'"
    " AND last.planned_operation_id IS NULL)"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS other WHERE other.root_key=parent.root_key"
    " AND other.local_object_id=parent.local_object_id AND other.status NOT IN ('settled','suppressed')"
    " AND (other.kind<>'metadata_modified' OR other.planned_operation_id IS NOT NULL OR other.status='blocked'))))";

// The folder object joined to its link ("link") and its item's runtime state
// ("runtime"), all in the folder's linked scope.
inline constexpr sql::ConstText linked_folder_joins =
    " FROM local_objects AS parent"
    " JOIN platform_item_links AS link ON link.root_key=parent.root_key AND link.item_id=parent.linked_item_id"
    " AND link.scope_id=parent.linked_scope_id"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=parent.root_key"
    " AND runtime.item_id=parent.linked_item_id AND runtime.scope_id=parent.linked_scope_id";

// A present clean folder whose link and runtime state agree with it at its
// own USN, whose item is active and clean, and which no other current object
// shadows under the same platform key.
inline constexpr sql::ConstText certified_folder =
    " AND parent.kind='folder' AND parent.lifecycle='present' AND parent.dirty_state='clean'"
    " AND link.platform_local_identity=parent.platform_key"
    " AND link.identity_generation=parent.platform_identity_generation"
    " AND runtime.platform_identity_generation=parent.platform_identity_generation"
    " AND parent.observed_usn>0 AND parent.observed_usn=link.last_validated_usn"
    " AND runtime.remote_lifecycle='active' AND runtime.placeholder_presence='present'"
    " AND runtime.local_mutation_state='clean' AND runtime.conflict_state='none'"
    " AND (SELECT COUNT(*) FROM local_objects AS twin WHERE twin.root_key=parent.root_key"
    " AND twin.platform_key=parent.platform_key AND twin.lifecycle<>'replaced')=1";

// ?1 root, ?2 scope, ?3 key hex, ?4 creation evidence.
inline constexpr auto certified_parent_item_text =
    "SELECT parent.linked_item_id" + linked_folder_joins +
    " WHERE parent.root_key=?1 AND parent.linked_scope_id=?2 AND lower(hex(parent.platform_key))=?3"
    " AND parent.creation_evidence=?4" + certified_folder;
inline constexpr std::string_view certified_parent_item = certified_parent_item_text;

// ?1 root, ?2 key hex, ?3 creation evidence, ?4 the child item whose runtime
// scope the folder must be linked in.
inline constexpr auto certified_parent_link_text =
    "SELECT parent.platform_key,link.link_token,link.identity_generation" + linked_folder_joins +
    " WHERE parent.root_key=?1 AND lower(hex(parent.platform_key))=?2 AND parent.creation_evidence=?3"
    " AND parent.linked_scope_id=(SELECT child.scope_id FROM item_runtime_states AS child"
    " WHERE child.root_key=?1 AND child.item_id=?4)" + certified_folder;
inline constexpr std::string_view certified_parent_link = certified_parent_link_text;

// A folder under which local changes may be planned: its object ("parent")
// joined to its tree row ("tree"), runtime state ("runtime"), scope ("scope")
// and link ("link"). Unlike the certified folder above, a metadata-only
// change and a USN that moved on since the link was validated are tolerated,
// and the placeholder need not be present.
inline constexpr sql::ConstText plannable_folder_joins =
    " FROM local_objects AS parent"
    " JOIN sync_tree_items AS tree ON tree.root_key=parent.root_key AND tree.item_id=parent.linked_item_id"
    " AND tree.scope_id=parent.linked_scope_id"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id"
    " AND runtime.scope_id=tree.scope_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id"
    " AND link.scope_id=tree.scope_id AND link.platform_local_identity=parent.platform_key";
inline constexpr auto plannable_folder_conditions =
    " parent.kind='folder' AND parent.lifecycle='present' AND" + clean_or_metadata_dirty +
    " AND parent.linked_item_id IS NOT NULL"
    " AND parent.platform_identity_generation=link.identity_generation"
    " AND runtime.platform_identity_generation=link.identity_generation"
    " AND tree.kind='folder' AND tree.tombstone=0 AND tree.revision>=0 AND runtime.applied_revision=tree.revision"
    " AND runtime.local_mutation_state='clean' AND runtime.pending_remote_action='none'"
    " AND runtime.conflict_state='none' AND link.link_state='present' AND link.last_validated_usn>0"
    " AND parent.observed_usn>=link.last_validated_usn AND scope.role IN ('owner','collaborator')";

// ?1 root, ?2 key hex, ?3 creation evidence.
inline constexpr auto plannable_parent_folder_text =
    "SELECT parent.linked_item_id,parent.linked_scope_id" + plannable_folder_joins +
    " WHERE parent.root_key=?1 AND lower(hex(parent.platform_key))=?2 AND parent.creation_evidence=?3 AND" +
    plannable_folder_conditions;
inline constexpr std::string_view plannable_parent_folder = plannable_parent_folder_text;

// ?1 root, ?2 item, ?3 scope, ?4 platform key, ?5 creation evidence, ?6
// identity generation, ?7 observed USN.
inline constexpr std::string_view linked_clean_folder_placement =
    "SELECT current_placement FROM local_objects WHERE root_key=?1 AND linked_item_id=?2 AND linked_scope_id=?3"
    " AND platform_key=?4 AND creation_evidence=?5 AND kind='folder' AND lifecycle='present'"
    " AND dirty_state='clean' AND platform_identity_generation=?6 AND observed_usn=?7 AND observed_usn>0"
    " AND length(journal_id)=8";

// ?1 root, ?2 operation, ?3 attempt, ?4 item, ?5 expected parent identity,
// ?6 expected parent creation evidence, ?7 idempotency key, ?8 protected
// component. A row of the acknowledged lease, with the empty text when the
// parent is the sync root folder itself, the parent folder's collision key
// when it still certifies, NULL otherwise.
inline constexpr auto lease_parent_collision_key_text =
    "SELECT lease.protected_component,CASE"
    " WHEN lease.parent_form='scope_root_relative' AND lease.parent_relative_path IN ('','/')"
    " AND scope.virtual_path='/' AND EXISTS(SELECT 1 FROM scope_root_identities AS anchor"
    " WHERE anchor.root_key=tree.root_key AND anchor.scope_id=tree.scope_id AND anchor.item_id=tree.parent_item_id)"
    " AND generation.root_directory_identity=?5 THEN ''"
    " WHEN lease.parent_form='platform_local_identity' AND lease.parent_local_identity=?5"
    " AND parent.platform_key=?5 AND parent.creation_evidence=?6 AND parent.kind='folder' AND" +
    clean_or_metadata_dirty +
    " AND link.link_state='present' AND link.platform_local_identity=parent.platform_key"
    " AND link.identity_generation=parent.platform_identity_generation"
    " AND runtime.platform_identity_generation=parent.platform_identity_generation"
    " AND parent.observed_usn>0 AND link.last_validated_usn>0 AND parent.observed_usn>=link.last_validated_usn"
    " AND runtime.local_mutation_state='clean' AND runtime.conflict_state='none'"
    " AND runtime.remote_lifecycle='active'"
    " THEN json_extract(parent.current_placement,'$.collision_key') END"
    " FROM remote_apply_lease_facts AS lease"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=lease.root_key"
    " AND checkpoint.operation_id=lease.operation_id AND checkpoint.attempt_number=lease.attempt_number"
    " JOIN sync_tree_items AS tree ON tree.root_key=checkpoint.root_key AND tree.item_id=checkpoint.item_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN root_authority_state AS authority ON authority.root_key=lease.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=authority.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    " LEFT JOIN local_objects AS parent ON parent.root_key=tree.root_key AND parent.linked_item_id=tree.parent_item_id"
    " AND parent.linked_scope_id=tree.scope_id AND parent.lifecycle='present'"
    " LEFT JOIN platform_item_links AS link ON link.root_key=parent.root_key AND link.item_id=parent.linked_item_id"
    " AND link.scope_id=parent.linked_scope_id"
    " LEFT JOIN item_runtime_states AS runtime ON runtime.root_key=link.root_key AND runtime.item_id=link.item_id"
    " AND runtime.scope_id=link.scope_id"
    " WHERE lease.root_key=?1 AND lease.operation_id=?2 AND lease.attempt_number=?3 AND checkpoint.item_id=?4"
    " AND checkpoint.idempotency_key=?7 AND checkpoint.phase='platform_acknowledged'"
    " AND checkpoint.terminal_disposition IS NULL AND lease.protected_component=?8"
    " AND lease.target_root_tag=generation.root_tag AND scope.role IN ('owner','collaborator')";
inline constexpr std::string_view lease_parent_collision_key = lease_parent_collision_key_text;
}  // namespace parent_folder_sql

// The remote item of the settled folder in `scope_id`; absent is none.
sql::Result<std::optional<std::string>> find_certified_parent_item(sql::Connection& conn, const RootKey& root_key,
                                                                   std::string_view scope_id,
                                                                   std::string_view platform_key_hex,
                                                                   std::int64_t creation_evidence);

struct CertifiedParentLink {
  sql::Bytes platform_key;
  sql::Bytes link_token;
  std::uint64_t identity_generation = 0;
};
// The same folder's key and link, in the scope of `child_item_id`; no
// qualifying folder is the no-rows failure, for the caller to turn into its
// own.
sql::Result<CertifiedParentLink> find_certified_parent_link(sql::Connection& conn, const RootKey& root_key,
                                                            std::string_view platform_key_hex,
                                                            std::int64_t creation_evidence,
                                                            std::string_view child_item_id);

struct PlannableParentFolder {
  std::optional<std::string> item_id;
  std::optional<std::string> scope_id;
};
// The item and scope of a folder under which local changes may be planned;
// absent is none.
sql::Result<std::optional<PlannableParentFolder>> find_plannable_parent_folder(sql::Connection& conn,
                                                                               const RootKey& root_key,
                                                                               std::string_view platform_key_hex,
                                                                               std::int64_t creation_evidence);

// The current placement of the clean linked folder with exactly this
// identity; absent is none.
sql::Result<std::optional<std::string>> find_linked_clean_folder_placement(
    sql::Connection& conn, const RootKey& root_key, std::string_view item_id, std::string_view scope_id,
    const PlatformKey& platform_key, std::int64_t creation_evidence, std::int64_t identity_generation,
    std::int64_t observed_usn);

struct LeaseParentCollisionKey {
  std::string protected_component;
  // Empty for the sync root folder; none when the lease's parent no longer
  // certifies.
  std::optional<std::string> parent_collision_key;
};
struct LeaseParentQuery {
  std::string_view operation_id;
  std::int64_t attempt_number = 0;
  std::string_view item_id;
  PlatformKey expected_parent;
  std::int64_t expected_parent_creation = 0;
  std::string_view idempotency_key;
  std::string_view protected_component;
};
// The acknowledged lease's protected name and its parent's collision key;
// absent (no such acknowledged lease, or one made under another root tag)
// is none.
sql::Result<std::optional<LeaseParentCollisionKey>> resolve_lease_parent_collision_key(sql::Connection& conn,
                                                                                       const RootKey& root_key,
                                                                                       const LeaseParentQuery& query);

}  // namespace velmora::core
