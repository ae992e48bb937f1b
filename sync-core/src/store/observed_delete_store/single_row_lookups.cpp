#include "store/observed_delete_store/single_row_lookups.h"

#include <utility>
#include <vector>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view generation_root_identity_sql =
    "SELECT root_directory_identity FROM root_authority_generations WHERE root_key=?1 AND authority_generation=?2";

constexpr std::string_view latest_completed_bind_sql =
    "SELECT file_update_operation_id FROM local_replacement_bind_obligations"
    " WHERE root_key=?1 AND old_local_object_id=?2 AND new_local_object_id=?3 AND state='completed'"
    " ORDER BY echo_revision DESC LIMIT 1";

constexpr std::string_view observed_delete_link_sql =
    "SELECT o.local_change_sequence,o.platform_identity_generation,o.linked_item_id,o.linked_scope_id,t.revision,"
    "l.link_token FROM local_objects o JOIN platform_item_links l ON l.root_key=o.root_key AND l.item_id=o.linked_item_id "
    "JOIN sync_tree_items t ON t.root_key=l.root_key AND t.item_id=l.item_id WHERE o.root_key=?1 AND o.local_object_id=?2";

sql::Result<ObservedDeleteLinkRow> read_observed_delete_link_row(const sql::Row& row) {
  ObservedDeleteLinkRow r;
  return sql::RowColumns(row)(r.local_change_sequence)(r.platform_identity_generation)(r.linked_item_id)(
             r.linked_scope_id)(r.revision)(r.link_token)
      .finish(std::move(r));
}

constexpr std::string_view object_observation_facts_sql =
    "SELECT platform_key,creation_evidence,journal_id,observed_usn,kind,current_size,current_modified_100ns,"
    "current_placement FROM local_objects WHERE root_key=?1 AND local_object_id=?2 AND journal_id IS NOT NULL"
    " AND observed_usn>0";

sql::Result<LocalObjectObservationFacts> read_local_object_observation_facts(const sql::Row& row) {
  LocalObjectObservationFacts r;
  return sql::RowColumns(row)(r.platform_key)(r.creation_evidence)(r.journal_id)(r.observed_usn)(r.kind)(
             r.current_size)(r.current_modified_100ns)(r.current_placement)
      .finish(std::move(r));
}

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

sql::Result<LocalObjectObservationFacts> load_local_object_observation_facts(StateStore& store,
                                                                             const RootKey& root_key,
                                                                             const LocalObjectId& object) {
  // Read as a list and the first row kept: the single-row reader trips a
  // false free-nonheap-object warning of GCC 12 on rows holding two blobs.
  auto rows = store.connection().query_rows(object_observation_facts_sql, {root_key.view(), object.bytes()},
                                            read_local_object_observation_facts);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    sql::DatabaseError e;
    e.kind = sql::DatabaseErrorKind::query_returned_no_rows;
    return std::unexpected(std::move(e));
  }
  return std::move(rows->front());
}

sql::Result<ObservedDeleteLinkRow> load_observed_delete_link_row(StateStore& store, const RootKey& root_key,
                                                                 const LocalObjectId& object) {
  return store.connection().query_single_row(observed_delete_link_sql, {root_key.view(), object.bytes()},
                                             read_observed_delete_link_row);
}

}  // namespace velmora::core
