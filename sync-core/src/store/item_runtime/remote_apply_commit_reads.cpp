#include "store/item_runtime/remote_apply_commit_reads.h"

#include <type_traits>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view commit_row_sql =
    "SELECT s.pending_revision,s.pending_remote_action,s.local_mutation_state,s.conflict_state,"
    "l.identity_generation,l.link_token,t.revision,t.tombstone,t.size,t.content_hash,s.content_presence,"
    "s.applied_revision,s.content_version,s.content_bound_revision,s.content_fingerprint FROM item_runtime_states s "
    "JOIN platform_item_links l ON l.root_key=s.root_key AND l.item_id=s.item_id JOIN sync_tree_items t ON "
    "t.root_key=s.root_key AND t.item_id=s.item_id WHERE s.root_key=?1 AND s.item_id=?2";

// The object must be the item's only live one, so "the" local object the
// link proved is never a guess between two.
constexpr std::string_view tombstone_fallback_row_sql =
    "SELECT s.pending_revision,s.pending_remote_action,s.local_mutation_state,s.conflict_state,"
    "l.identity_generation,l.link_token,?3,1,o.current_size,NULL,s.content_presence,s.applied_revision,"
    "s.content_version,s.content_bound_revision,s.content_fingerprint FROM item_runtime_states s JOIN "
    "platform_item_links l ON l.root_key=s.root_key AND l.item_id=s.item_id JOIN local_objects o ON "
    "o.root_key=s.root_key AND o.linked_item_id=s.item_id AND o.linked_scope_id=s.scope_id WHERE s.root_key=?1 AND "
    "s.item_id=?2 AND o.lifecycle='present' AND o.dirty_state='clean' AND o.platform_key=l.platform_local_identity "
    "AND o.platform_identity_generation=s.platform_identity_generation AND o.observed_usn>0 AND "
    "o.observed_usn=l.last_validated_usn AND NOT EXISTS(SELECT 1 FROM local_objects x WHERE x.root_key=?1 AND "
    "x.linked_item_id=?2 AND x.lifecycle<>'replaced' AND x.local_object_id<>o.local_object_id)";

constexpr std::string_view refresh_base_adoption_sql =
    "SELECT o.local_object_id,o.observed_usn,l.last_validated_usn,o.base_remote_revision,o.base_content_size,"
    "o.base_fingerprint,o.base_content_version,s.base_revision,s.base_content_version,s.base_content_fingerprint "
    "FROM local_objects o JOIN item_runtime_states s ON s.root_key=o.root_key AND s.item_id=o.linked_item_id JOIN "
    "platform_item_links l ON l.root_key=o.root_key AND l.item_id=o.linked_item_id WHERE o.root_key=?1 AND "
    "o.linked_item_id=?2 AND o.linked_scope_id=s.scope_id AND o.lifecycle='present' AND o.dirty_state='clean' AND "
    "o.kind='file' AND o.platform_key=?4 AND l.link_state='present' AND l.platform_local_identity=?4 AND "
    "l.identity_generation=?3 ORDER BY o.local_object_id LIMIT 1";

sql::Result<RemoteApplyCommitRow> commit_row_of(const sql::Row& row) {
  RemoteApplyCommitRow r;
  sql::RowColumns columns(row);
  columns(r.pending_revision)
      .word(r.pending_remote_action, pending_remote_action_from_word)
      .word(r.local_mutation_state, local_mutation_state_from_word)
      .word(r.conflict_state, conflict_state_from_word);
  columns(r.link_identity_generation)(r.link_token)(r.tree_revision)(r.tree_tombstone)(r.tree_size)(r.tree_content_hash)
      .word(r.content_presence, content_presence_from_word);
  columns(r.applied_revision)(r.content_version)(r.content_bound_revision)(r.content_fingerprint);
  return columns.finish(std::move(r));
}

sql::Result<RefreshBaseAdoptionRow> adoption_row_of(const sql::Row& row) {
  RefreshBaseAdoptionRow r;
  sql::Bytes id;
  sql::RowColumns columns(row);
  columns(id)(r.observed_usn)(r.link_last_validated_usn)(r.object_base_remote_revision)(r.object_base_content_size);
  columns(r.object_base_fingerprint)(r.object_base_content_version)(r.runtime_base_revision);
  columns(r.runtime_base_content_version)(r.runtime_base_content_fingerprint);
  auto read = columns.finish(std::move(r));
  if (!read) return read;
  auto object_id = LocalObjectId::from_bytes(id);
  if (!object_id) {
    sql::DatabaseError e;
    e.kind = sql::DatabaseErrorKind::value_conversion_failure;
    e.column = 0;
    e.found = sql::StorageClass::blob;
    e.message = "local object id is not 32 bytes";
    return std::unexpected(std::move(e));
  }
  read->local_object_id = *object_id;
  return read;
}

// One row or none; a failed read is the load step's failure, a malformed
// column (a word outside its vocabulary among them) invalid stored data.
template <class Read>
auto at_most_one(StateStore& store, std::string_view sql_text, sql::Params params, Read read, std::string_view row)
    -> std::expected<std::optional<typename std::invoke_result_t<Read&, const sql::Row&>::value_type>, StoreError> {
  auto found = sql::optional_row(store.connection().query_single_row(sql_text, params, read));
  if (!found) return std::unexpected(store_row_failure(StoreOperation::load, found.error(), row));
  return std::move(*found);
}

}  // namespace

std::expected<std::optional<RemoteApplyCommitRow>, StoreError> read_remote_apply_commit_row(
    StateStore& store, const RootKey& root_key, std::string_view item_id) {
  return at_most_one(store, commit_row_sql, {root_key.view(), item_id}, commit_row_of, "remote-apply commit row");
}

std::expected<std::optional<RemoteApplyCommitRow>, StoreError> read_tombstone_fallback_commit_row(
    StateStore& store, const RootKey& root_key, std::string_view item_id, std::int64_t revision) {
  return at_most_one(store, tombstone_fallback_row_sql, {root_key.view(), item_id, revision}, commit_row_of,
                     "remote-apply commit row");
}

std::expected<std::optional<CopyUploadConflict>, StoreError> find_copy_upload_conflict_for_apply(
    StateStore& store, const RootKey& root_key, std::string_view item_id, const OperationId& operation_id,
    std::int64_t revision) {
  return at_most_one(store, conflict_read_sql::find_verified_conflict_copy_upload,
                     {root_key.view(), item_id, operation_id.view(), revision},
                     read_verified_conflict_copy_upload, "copy-upload conflict");
}

std::expected<std::optional<std::string>, StoreError> find_metadata_only_conflict_for_apply(
    StateStore& store, const RootKey& root_key, std::string_view item_id, const OperationId& operation_id,
    std::int64_t revision) {
  return at_most_one(store, conflict_read_sql::find_open_metadata_conflict_applying,
                     {root_key.view(), item_id, operation_id.view(), revision},
                     [](const sql::Row& row) { return row.text(0); }, "metadata-only conflict");
}

std::expected<std::optional<RefreshBaseAdoptionRow>, StoreError> read_refresh_base_adoption_row(
    StateStore& store, const RootKey& root_key, std::string_view item_id, std::int64_t identity_generation,
    const PlatformKey& platform_key) {
  return at_most_one(store, refresh_base_adoption_sql,
                     {root_key.view(), item_id, identity_generation, sql::blob(platform_key.view())}, adoption_row_of,
                     "refresh base adoption row");
}

std::optional<RefreshBaseAdoptionFacts> refresh_base_adoption_facts(const RefreshBaseAdoptionRow& row,
                                                                    const RefreshBaseAdoptionValues& values) {
  if (!row.observed_usn || *row.observed_usn <= 0 || row.link_last_validated_usn != row.observed_usn) return std::nullopt;
  if (row.object_base_remote_revision || row.object_base_content_size || row.object_base_fingerprint ||
      row.object_base_content_version)
    return std::nullopt;
  if (row.runtime_base_revision || row.runtime_base_content_version || row.runtime_base_content_fingerprint)
    return std::nullopt;
  RefreshBaseAdoptionFacts f;
  f.local_object_id = row.local_object_id;
  f.old_usn = *row.observed_usn;
  f.content_version = values.content_version;
  f.content_fingerprint = values.content_fingerprint;
  f.size = values.size;
  f.new_usn = values.new_usn;
  return f;
}

}  // namespace velmora::core
