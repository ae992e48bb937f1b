#pragma once

// Short lists that store operations read while they run, each statement with
// its limit and the reader of one of its rows. The limits bound what one read
// holds: an operation that must see whether there is one row more than it
// accepts asks for that one more.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace listing_sql {
// ?1 root, ?2 link token, ?3 link identity generation: the present object
// behind a present link of a live, active item in a scope the user may
// change; one past the one row a caller accepts.
inline constexpr std::string_view linked_local_object_facts =
    "SELECT object.local_object_id,object.platform_key,object.platform_identity_generation,"
    "object.creation_evidence,object.journal_id,object.observed_usn,object.kind,object.lifecycle,"
    "object.dirty_state,object.current_placement,object.current_size,object.current_modified_100ns,"
    "object.local_change_sequence,object.linked_item_id,object.linked_scope_id,tree.revision,tree.kind,"
    "state.applied_revision,state.remote_lifecycle,state.local_mutation_state,state.pending_remote_action,"
    "state.conflict_state,link.identity_generation"
    " FROM platform_item_links AS link"
    " JOIN local_objects AS object ON object.root_key=link.root_key"
    " AND object.platform_key=link.platform_local_identity AND object.linked_item_id=link.item_id"
    " AND object.linked_scope_id=link.scope_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id"
    " AND tree.scope_id=link.scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id"
    " AND state.scope_id=tree.scope_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " WHERE link.root_key=?1 AND link.link_token=?2 AND link.identity_generation=?3"
    " AND link.link_state='present' AND object.lifecycle='present'"
    " AND (tree.revision>0 OR (tree.revision=0 AND tree.kind IN ('file','folder') AND state.applied_revision=0))"
    " AND tree.tombstone=0 AND scope.role IN ('owner','collaborator') AND state.remote_lifecycle='active'"
    " ORDER BY object.local_object_id LIMIT 2";
// ?1 root, ?2 scope, ?3 parent item: live children, one past the 256 a
// folder walk takes.
inline constexpr std::string_view child_item_names =
    "SELECT item_id,name FROM sync_tree_items WHERE root_key=?1 AND scope_id=?2 AND parent_item_id=?3"
    " AND tombstone=0 ORDER BY item_id LIMIT 257";
// ?1 root: one past the 64 other registered roots a registration admits.
inline constexpr std::string_view other_root_keys =
    "SELECT root_key FROM sync_root_platforms WHERE root_key<>?1 ORDER BY root_key LIMIT 65";
// ?1 root, ?2 NULL or the last id of the previous page.
inline constexpr std::string_view linked_local_object_ids =
    "SELECT local_object_id FROM local_objects WHERE root_key=?1 AND linked_item_id IS NOT NULL"
    " AND lifecycle IN ('present','missing') AND (?2 IS NULL OR local_object_id>?2)"
    " ORDER BY local_object_id LIMIT 128";
// ?1 root, ?2 placement, ?3 kind: a missing, delete-pending object there,
// one row per recorded terminal absence.
inline constexpr std::string_view missing_object_absences =
    "SELECT object.local_object_id,object.local_change_sequence,object.linked_item_id,object.linked_scope_id,"
    "object.base_remote_revision,object.base_content_size,object.base_fingerprint,object.base_content_version,"
    "absence.scan_id,absence.preterminal_clean"
    " FROM local_objects AS object JOIN local_terminal_absences AS absence ON absence.root_key=object.root_key"
    " AND absence.local_object_id=object.local_object_id"
    " WHERE object.root_key=?1 AND object.current_placement=?2 AND object.lifecycle='missing'"
    " AND object.dirty_state='delete_pending' AND object.kind=?3"
    " ORDER BY object.local_object_id,absence.scan_id LIMIT 2";
// ?1 root, ?2 the root directory identity as lower-case hexadecimal: the
// settled root folders of the owner scope at "/" under the active authority.
inline constexpr std::string_view scope_root_candidates =
    "SELECT tree.scope_id,tree.item_id FROM scope_root_identities AS root_identity"
    " JOIN sync_tree_items AS tree ON tree.root_key=root_identity.root_key AND tree.item_id=root_identity.item_id"
    " AND tree.scope_id=root_identity.scope_id"
    " LEFT JOIN item_runtime_states AS runtime ON runtime.root_key=tree.root_key AND runtime.item_id=tree.item_id"
    " AND runtime.scope_id=tree.scope_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN root_authority_state AS authority_state ON authority_state.root_key=tree.root_key"
    " JOIN root_authority_generations AS authority_generation ON authority_generation.root_key=tree.root_key"
    " AND authority_generation.authority_generation=authority_state.active_authority_generation"
    " WHERE root_identity.root_key=?1 AND scope.virtual_path='/'"
    " AND authority_state.active_authority_generation IS NOT NULL"
    " AND lower(hex(authority_generation.root_directory_identity))=?2 AND scope.role='owner'"
    " AND tree.kind='folder' AND tree.tombstone=0"
    " AND ((tree.revision>0 AND runtime.applied_revision=tree.revision AND runtime.local_mutation_state='clean'"
    " AND runtime.conflict_state='none')"
    " OR (tree.revision=0 AND runtime.item_id IS NULL)"
    " OR (tree.revision=0 AND runtime.applied_revision=0 AND runtime.local_mutation_state='clean'"
    " AND runtime.conflict_state='none'))";
}  // namespace listing_sql

// A present local object reached through its present platform link, with
// its tree item, runtime state and the link's generation. State columns
// travel as their stored words; the caller judges them.
struct LinkedLocalObjectFacts {
  sql::Bytes local_object_id;
  sql::Bytes platform_key;
  std::int64_t platform_identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::string kind;
  std::string lifecycle;
  std::string dirty_state;
  std::string current_placement;
  std::int64_t current_size = 0;
  std::int64_t current_modified_100ns = 0;
  std::int64_t local_change_sequence = 0;
  std::string linked_item_id;
  std::string linked_scope_id;
  std::int64_t tree_revision = 0;
  std::string tree_kind;
  std::int64_t applied_revision = 0;
  std::string remote_lifecycle;
  std::string local_mutation_state;
  std::string pending_remote_action;
  std::string conflict_state;
  std::int64_t link_identity_generation = 0;
};
sql::Result<LinkedLocalObjectFacts> read_linked_local_object_facts(const sql::Row& row);

struct ChildItemNameRow {
  std::string item_id;
  std::string name;
};
sql::Result<ChildItemNameRow> read_child_item_name_row(const sql::Row& row);

struct ScopeRootCandidateRow {
  std::string scope_id;
  std::string item_id;
};
sql::Result<ScopeRootCandidateRow> read_scope_root_candidate_row(const sql::Row& row);

struct MissingObjectAbsenceRow {
  sql::Bytes local_object_id;
  std::int64_t local_change_sequence = 0;
  std::optional<std::string> linked_item_id;
  std::optional<std::string> linked_scope_id;
  std::optional<std::int64_t> base_remote_revision;
  std::optional<std::int64_t> base_content_size;
  std::optional<std::string> base_fingerprint;
  std::optional<std::int64_t> base_content_version;
  std::string scan_id;
  std::int64_t preterminal_clean = 0;  // as stored
};
sql::Result<MissingObjectAbsenceRow> read_missing_object_absence_row(const sql::Row& row);

sql::Result<std::string> read_other_root_key(const sql::Row& row);
sql::Result<sql::Bytes> read_linked_local_object_id(const sql::Row& row);

// The roots other than `root_key` that hold a platform registration, at
// most 65 in key order.
sql::Result<std::vector<std::string>> list_other_root_keys(sql::Connection& conn, const RootKey& root_key);

}  // namespace velmora::core
