#include "store/local_conflict_store/sealed_source_facts.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view sealed_source_facts_sql =
    "SELECT source.conflict_id,source.generation,generation.preservation_operation_id,conflict.scope_id,"
    "conflict.selected_conflict_placement_json FROM local_conflict_sources AS source"
    " JOIN conflict_records AS conflict ON conflict.root_key=source.root_key"
    " AND conflict.conflict_id=source.conflict_id"
    " JOIN conflict_generations AS generation ON generation.root_key=source.root_key"
    " AND generation.conflict_id=source.conflict_id AND generation.generation=source.generation"
    " WHERE source.root_key=?1 AND source.authority_generation=?2 AND source.conflict_id=?3"
    " AND source.generation=?4 AND source.phase='source_sealed'"
    " AND conflict.conflict_state='preservation_pending' AND conflict.active_tail_generation=source.generation"
    " AND NOT EXISTS(SELECT 1 FROM preservation_checkpoints AS checkpoint WHERE checkpoint.root_key=source.root_key"
    " AND checkpoint.operation_id=generation.preservation_operation_id)"
    " ORDER BY source.conflict_id,source.generation LIMIT 1";

}  // namespace

sql::Result<SealedConflictSourceFacts> map_sealed_conflict_source_facts(const sql::Row& row) {
  SealedConflictSourceFacts r;
  return sql::RowColumns(row)(r.conflict_id)(r.generation)(r.preservation_operation_id)(r.scope_id)(
             r.selected_conflict_placement_json)
      .finish(std::move(r));
}

sql::Result<SealedConflictSourceFacts> load_sealed_conflict_source_facts(sql::Connection& conn,
                                                                         const RootKey& root_key,
                                                                         std::int64_t authority_generation,
                                                                         std::string_view conflict_id,
                                                                         std::int64_t generation) {
  return conn.query_single_row(sealed_source_facts_sql, {root_key.view(), authority_generation, conflict_id, generation},
                               map_sealed_conflict_source_facts);
}

}  // namespace velmora::core
