#include "store/roots/listing_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

sql::Result<LinkedLocalObjectFacts> read_linked_local_object_facts(const sql::Row& row) {
  LinkedLocalObjectFacts r;
  return sql::RowColumns(row)(r.local_object_id)(r.platform_key)(r.platform_identity_generation)(
             r.creation_evidence)(r.journal_id)(r.observed_usn)(r.kind)(r.lifecycle)(r.dirty_state)(
             r.current_placement)(r.current_size)(r.current_modified_100ns)(r.local_change_sequence)(
             r.linked_item_id)(r.linked_scope_id)(r.tree_revision)(r.tree_kind)(r.applied_revision)(
             r.remote_lifecycle)(r.local_mutation_state)(r.pending_remote_action)(r.conflict_state)(
             r.link_identity_generation)
      .finish(std::move(r));
}

sql::Result<ChildItemNameRow> read_child_item_name_row(const sql::Row& row) {
  ChildItemNameRow r;
  return sql::RowColumns(row)(r.item_id)(r.name).finish(std::move(r));
}

sql::Result<ScopeRootCandidateRow> read_scope_root_candidate_row(const sql::Row& row) {
  ScopeRootCandidateRow r;
  return sql::RowColumns(row)(r.scope_id)(r.item_id).finish(std::move(r));
}

sql::Result<MissingObjectAbsenceRow> read_missing_object_absence_row(const sql::Row& row) {
  MissingObjectAbsenceRow r;
  return sql::RowColumns(row)(r.local_object_id)(r.local_change_sequence)(r.linked_item_id)(r.linked_scope_id)(
             r.base_remote_revision)(r.base_content_size)(r.base_fingerprint)(r.base_content_version)(r.scan_id)(
             r.preterminal_clean)
      .finish(std::move(r));
}

sql::Result<std::string> read_other_root_key(const sql::Row& row) { return row.text(0); }

sql::Result<sql::Bytes> read_linked_local_object_id(const sql::Row& row) { return row.blob(0); }

sql::Result<std::vector<std::string>> list_other_root_keys(sql::Connection& conn, const RootKey& root_key) {
  return conn.query_rows(listing_sql::other_root_keys, {root_key.view()}, &read_other_root_key);
}

}  // namespace velmora::core
