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

#include "operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace listing_sql {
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
