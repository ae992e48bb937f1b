#include "store/operation_tasks/conflict_preservation_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

// Read as a list and the first row kept: the single-row reader trips a
// false free-nonheap-object warning of GCC 12 on rows holding two blobs.
template <class T>
sql::Result<std::optional<T>> first_row(sql::Connection& conn, std::string_view statement, sql::Params params,
                                        sql::Result<T> (*read)(const sql::Row&)) {
  auto rows = conn.query_rows(statement, params, read, sql::Caching::uncached);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<T>{};
  return std::optional<T>(std::move(rows->front()));
}

constexpr std::string_view work_order_sql =
    "SELECT priority_class,root_key,authority_generation,work_family_key,family_generation_sort,"
    "operation_sort_key,registration_ordinal_sort,work_revision FROM preservation_work_items "
    "WHERE work_id=?1 AND work_revision=?2";

constexpr std::string_view started_work_sql =
    "SELECT work_kind,root_key,authority_generation,operation_sort_key FROM preservation_work_items "
    "WHERE work_id=?1 AND work_revision=?2 AND (eligibility_state='started' "
    "OR (work_kind='finalization' AND eligibility_state='eligible'))";

constexpr std::string_view conflict_origin_sql =
    "SELECT collision_detected_timestamp,conflict_original_name,remote_source_position FROM conflict_records "
    "WHERE root_key=?1 AND conflict_id=?2";

constexpr std::string_view office_successor_sql =
    "SELECT f.item_id,f.conflict_id,s.generation FROM local_objects AS current "
    "JOIN conflict_records AS f ON f.root_key=current.root_key AND f.item_id=current.linked_item_id "
    "AND f.scope_id=current.linked_scope_id "
    "JOIN local_conflict_sources AS s ON s.root_key=f.root_key AND s.conflict_id=f.conflict_id "
    "JOIN root_authority_state AS authority ON authority.root_key=current.root_key "
    "WHERE current.root_key=?1 AND current.platform_key=?2 AND current.creation_evidence=?3 "
    "AND current.lifecycle='present' AND current.dirty_state='dirty' AND current.current_size=?4 "
    "AND current.current_modified_100ns=?5 AND current.journal_id=?6 AND current.observed_usn=?7 "
    "AND current.current_placement=?8 AND s.source_relationship='office_plain_successor' "
    "AND s.generation=f.active_tail_generation "
    "AND s.phase IN ('awaiting_source','source_sealed','blocked','copy_durable') AND s.authority_generation=?9 "
    "AND authority.active_authority_generation=?9 AND f.conflict_state<>'resolved'";

constexpr std::string_view preservation_source_sql =
    "SELECT source.conflict_id,conflict.item_id,source.generation FROM local_conflict_sources AS source "
    "JOIN conflict_generations AS generation ON generation.root_key=source.root_key "
    "AND generation.conflict_id=source.conflict_id AND generation.generation=source.generation "
    "JOIN conflict_records AS conflict ON conflict.root_key=source.root_key "
    "AND conflict.conflict_id=source.conflict_id "
    "WHERE source.root_key=?1 AND generation.preservation_operation_id=?2";

constexpr std::string_view continuation_copy_sql =
    "SELECT json_extract(s.canonical_snapshot,'$.scope_id'),p.selected_parent_identity,s.copy_component "
    "FROM local_conflict_sources AS s "
    "JOIN conflict_generations AS g ON g.root_key=s.root_key AND g.conflict_id=s.conflict_id "
    "AND g.generation=s.generation "
    "JOIN preservation_checkpoints AS p ON p.root_key=s.root_key AND p.operation_id=g.preservation_operation_id "
    "WHERE s.root_key=?1 AND s.conflict_id=?2 AND s.generation=?3 AND s.copy_component IS NOT NULL";

sql::Result<PreservationWorkOrderRow> read_work_order(const sql::Row& row) {
  PreservationWorkOrderRow r;
  return sql::RowColumns(row)(r.priority_class)(r.root_key)(r.authority_generation)(r.work_family_key)(
             r.family_generation_sort)(r.operation_sort_key)(r.registration_ordinal_sort)(r.work_revision)
      .finish(std::move(r));
}

sql::Result<StartedPreservationWorkRow> read_started_work(const sql::Row& row) {
  StartedPreservationWorkRow r;
  return sql::RowColumns(row)(r.work_kind)(r.root_key)(r.authority_generation)(r.operation_sort_key)
      .finish(std::move(r));
}

sql::Result<ConflictOriginRow> read_conflict_origin(const sql::Row& row) {
  ConflictOriginRow r;
  return sql::RowColumns(row)(r.collision_detected_timestamp)(r.conflict_original_name)(r.remote_source_position)
      .finish(std::move(r));
}

sql::Result<OfficeSuccessorConflictRow> read_office_successor(const sql::Row& row) {
  OfficeSuccessorConflictRow r;
  return sql::RowColumns(row)(r.item_id)(r.conflict_id)(r.generation).finish(std::move(r));
}

sql::Result<PreservationSourceRow> read_preservation_source(const sql::Row& row) {
  PreservationSourceRow r;
  return sql::RowColumns(row)(r.conflict_id)(r.item_id)(r.generation).finish(std::move(r));
}

sql::Result<ContinuationCopyRow> read_continuation_copy(const sql::Row& row) {
  ContinuationCopyRow r;
  return sql::RowColumns(row)(r.scope_id)(r.selected_parent_identity)(r.copy_component).finish(std::move(r));
}

}  // namespace

sql::Result<PreservationWorkCandidateRow> preservation_work_candidate_row(const sql::Row& row) {
  PreservationWorkCandidateRow r;
  return sql::RowColumns(row)(r.work_id)(r.work_kind)(r.priority_class)(r.root_key)(r.authority_generation)(
             r.work_family_key)(r.family_generation_sort)(r.operation_sort_key)(r.registration_ordinal_sort)(
             r.work_revision)
      .finish(std::move(r));
}

sql::Result<std::optional<PreservationWorkOrderRow>> load_preservation_work_order_row(sql::Connection& conn,
                                                                                      std::span<const std::uint8_t> work_id,
                                                                                      std::int64_t work_revision) {
  return first_row<PreservationWorkOrderRow>(
      conn, work_order_sql, {sql::blob(work_id), work_revision}, read_work_order);
}

sql::Result<std::optional<StartedPreservationWorkRow>> load_started_preservation_work_row(
    sql::Connection& conn, std::span<const std::uint8_t> work_id, std::int64_t work_revision) {
  return first_row<StartedPreservationWorkRow>(
      conn, started_work_sql, {sql::blob(work_id), work_revision}, read_started_work);
}

sql::Result<std::optional<ConflictOriginRow>> load_conflict_origin_row(sql::Connection& conn, const RootKey& root_key,
                                                                       std::string_view conflict_id) {
  return first_row<ConflictOriginRow>(conn, conflict_origin_sql, {root_key.view(), conflict_id},
                                      read_conflict_origin);
}

sql::Result<std::optional<OfficeSuccessorConflictRow>> load_office_successor_conflict_row(
    sql::Connection& conn, const RootKey& root_key, const OfficeSuccessorObservation& o) {
  return first_row<OfficeSuccessorConflictRow>(
      conn, office_successor_sql,
      {root_key.view(), sql::blob(o.platform_key.view()), o.creation_evidence, o.current_size, o.modified_100ns,
       sql::blob(o.journal_id), o.observed_usn, o.current_placement, o.authority_generation},
      read_office_successor);
}

sql::Result<std::optional<PreservationSourceRow>> load_preservation_source_row(
    sql::Connection& conn, const RootKey& root_key, std::string_view preservation_operation_id) {
  return first_row<PreservationSourceRow>(conn, preservation_source_sql, {root_key.view(), preservation_operation_id},
                                          read_preservation_source);
}

sql::Result<std::optional<ContinuationCopyRow>> load_continuation_copy_row(sql::Connection& conn,
                                                                          const RootKey& root_key,
                                                                          std::string_view conflict_id,
                                                                          std::int64_t generation) {
  return first_row<ContinuationCopyRow>(conn, continuation_copy_sql, {root_key.view(), conflict_id, generation},
                                        read_continuation_copy);
}

}  // namespace velmora::core
