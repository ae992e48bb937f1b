#include "store/operation_tasks/placeholder_plan_admission.h"

#include <utility>

#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr sql::ConstText placeholder_tasks_of_generation =
    " AS source JOIN task_plans AS plan ON plan.root_key=source.root_key"
    " JOIN operation_tasks AS admitted ON admitted.root_key=source.root_key"
    " AND admitted.operation_id=source.task_id"
    " WHERE source.root_key=?1 AND plan.generation=?2 AND source.intent='create_placeholder'"
    " AND COALESCE(json_extract(source.payload,'$.CreatePlaceholder.materialization_mode'),'CreateIfMissing')"
    " IN ('CreateIfMissing','BindExistingResident') AND NOT (";

// One text per task table: the table name is never pasted in at run time.
constexpr auto mismatch_in_tasks_text =
    "SELECT EXISTS(SELECT 1 FROM tasks" + placeholder_tasks_of_generation + admitted_placeholder_as_planned + "))";
constexpr auto mismatch_in_final_text =
    "SELECT EXISTS(SELECT 1 FROM final_plan_tasks" + placeholder_tasks_of_generation + admitted_placeholder_as_planned + "))";
constexpr std::string_view mismatch_in_tasks_sql = mismatch_in_tasks_text;
constexpr std::string_view mismatch_in_final_sql = mismatch_in_final_text;

StoreError inconsistent() { return StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data); }

}  // namespace

std::expected<void, StoreError> check_placeholder_plan_admission(StateStore& store, const RootKey& root_key,
                                                                 std::int64_t plan_generation, PlanTaskTable table) {
  if (plan_generation < 0) return std::unexpected(inconsistent());
  const std::string_view statement =
      table == PlanTaskTable::final_plan_tasks ? mismatch_in_final_sql : mismatch_in_tasks_sql;
  auto mismatch = ask_store_predicate(store, statement, {root_key.view(), plan_generation});
  if (!mismatch) return std::unexpected(std::move(mismatch.error()));
  if (*mismatch) return std::unexpected(inconsistent());
  return {};
}

}  // namespace velmora::core
