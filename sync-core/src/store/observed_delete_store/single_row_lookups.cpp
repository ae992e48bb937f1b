#include "store/observed_delete_store/single_row_lookups.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view generation_root_identity_sql =
    "SELECT root_directory_identity FROM root_authority_generations WHERE root_key=?1 AND authority_generation=?2";

constexpr std::string_view latest_completed_bind_sql =
    "SELECT file_update_operation_id FROM local_replacement_bind_obligations"
    " WHERE root_key=?1 AND old_local_object_id=?2 AND new_local_object_id=?3 AND state='completed'"
    " ORDER BY echo_revision DESC LIMIT 1";

constexpr std::string_view linked_object_facts_sql =
    "SELECT object.local_change_sequence, object.platform_identity_generation, object.linked_item_id,"
    " object.linked_scope_id, tree.revision, link.link_token"
    " FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " WHERE object.root_key=?1 AND object.local_object_id=?2";

constexpr std::string_view directory_delete_seal_summary_sql =
    "SELECT authority_generation,member_count,members_digest,root_platform_key,parent_facts_json "
    "FROM directory_delete_seals WHERE root_key=?1 AND proposal_id=?2 AND phase IN ('accepted','absent')";

sql::Result<DirectoryDeleteSealSummaryRow> read_directory_delete_seal_summary(const sql::Row& row) {
  DirectoryDeleteSealSummaryRow r;
  return sql::RowColumns(row)(r.authority_generation)(r.member_count)(r.members_digest)(r.root_platform_key)(
             r.parent_facts_json)
      .finish(std::move(r));
}

}  // namespace

sql::Result<std::optional<DirectoryDeleteSealSummaryRow>> load_directory_delete_seal_summary_row(
    StateStore& store, const RootKey& root_key, std::string_view proposal_id) {
  return sql::optional_row(store.connection().query_single_row(directory_delete_seal_summary_sql,
                                                               {root_key.view(), proposal_id},
                                                               read_directory_delete_seal_summary,
                                                               sql::Caching::uncached));
}

sql::Result<std::optional<sql::Bytes>> load_generation_root_directory_identity(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               std::int64_t authority_generation) {
  return sql::optional_row(store.connection().query_single_row(
      generation_root_identity_sql, {root_key.view(), authority_generation},
      [](const sql::Row& row) { return row.blob(0); }));
}

sql::Result<std::optional<std::string>> latest_completed_bind_obligation_operation_id(StateStore& store,
                                                                                       const RootKey& root_key,
                                                                                       const LocalObjectId& old_object,
                                                                                       const LocalObjectId& new_object) {
  return sql::optional_row(store.connection().query_single_row(
      latest_completed_bind_sql, {root_key.view(), old_object.bytes(), new_object.bytes()},
      [](const sql::Row& row) { return row.text(0); }));
}

sql::Result<std::optional<LinkedObjectItemFacts>> load_linked_local_object_facts(StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   const LocalObjectId& object) {
  return sql::optional_row(store.connection().query_single_row(
      linked_object_facts_sql, {root_key.view(), object.bytes()}, [](const sql::Row& row) {
        LinkedObjectItemFacts f;
        return sql::RowColumns(row)(f.local_change_sequence)(f.platform_identity_generation)(f.linked_item_id)(
                   f.linked_scope_id)(f.tree_revision)(f.link_token)
            .finish(std::move(f));
      }));
}

}  // namespace velmora::core
