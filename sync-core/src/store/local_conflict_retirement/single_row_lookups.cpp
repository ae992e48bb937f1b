#include "store/local_conflict_retirement/single_row_lookups.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view open_child_definition_sql =
    "SELECT child_definition FROM local_conflict_business_children"
    " WHERE root_key=?1 AND conflict_id=?2 AND generation=?3 AND child_operation_id=?4"
    " AND phase IN ('planned', 'bound')";

constexpr std::string_view child_definition_sql =
    "SELECT child_definition FROM local_conflict_business_children"
    " WHERE root_key=?1 AND conflict_id=?2 AND generation=?3";

constexpr std::string_view child_completion_sql =
    "SELECT child_definition, completion_certificate FROM local_conflict_business_children"
    " WHERE root_key=?1 AND child_operation_id=?2";

constexpr std::string_view phase_mismatch_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_sources AS source WHERE"
    " (source.phase='original_releasing' AND (SELECT count(*) FROM local_conflict_original_retirements AS turn"
    "   WHERE turn.root_key=source.root_key AND turn.conflict_id=source.conflict_id"
    "   AND turn.generation=source.generation AND turn.phase='releasing' AND turn.native_uncertain=1)<>1)"
    " OR (source.phase='original_completed' AND (SELECT count(*) FROM local_conflict_original_retirements AS turn"
    "   WHERE turn.root_key=source.root_key AND turn.conflict_id=source.conflict_id"
    "   AND turn.generation=source.generation AND turn.phase='completed' AND turn.native_uncertain=0"
    "   AND turn.effect_authorized=1"
    "   AND turn.completion_kind IN ('native_disposition_and_extinction', 'reconciled_extinction'))<>1))";

sql::Result<std::string> first_text(const sql::Row& row) { return row.text(0); }

}  // namespace

sql::Result<std::optional<std::string>> load_open_business_child_definition(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            std::string_view conflict_id,
                                                                            std::int64_t generation,
                                                                            const OperationId& child_operation_id) {
  return sql::optional_row(store.connection().query_single_row(
      open_child_definition_sql, {root_key.view(), conflict_id, generation, child_operation_id.view()}, &first_text));
}

sql::Result<std::optional<std::string>> load_business_child_definition(StateStore& store, const RootKey& root_key,
                                                                       std::string_view conflict_id,
                                                                       std::int64_t generation) {
  return sql::optional_row(
      store.connection().query_single_row(child_definition_sql, {root_key.view(), conflict_id, generation}, &first_text));
}

sql::Result<std::optional<BusinessChildCompletion>> load_business_child_completion(
    StateStore& store, const RootKey& root_key, const OperationId& child_operation_id) {
  return sql::optional_row(store.connection().query_single_row(
      child_completion_sql, {root_key.view(), child_operation_id.view()}, [](const sql::Row& row) {
        BusinessChildCompletion c;
        return sql::RowColumns(row)(c.child_definition)(c.completion_certificate).finish(std::move(c));
      }));
}

sql::Result<bool> retirement_phase_mismatch_exists(StateStore& store) {
  return store.connection().query_single_row(phase_mismatch_sql, {}, [](const sql::Row& row) { return row.boolean(0); });
}

}  // namespace velmora::core
