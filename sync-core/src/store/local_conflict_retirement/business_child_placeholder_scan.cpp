#include "store/local_conflict_retirement/business_child_placeholder_scan.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/reservations/current_plan_task.h"
#include "store/reservations/unadmitted_placeholder_task.h"

namespace velmora::core {
namespace {

constexpr sql::ConstText children_head =
    "SELECT child.conflict_id, child.generation, child.child_operation_id"
    " FROM local_conflict_business_children AS child JOIN ";
// ?2..?4: the key of the last child seen.
constexpr sql::ConstText children_tail =
    " AS task ON task.root_key=child.root_key AND task.task_id=child.child_operation_id"
    " JOIN task_plans AS plan ON plan.root_key=child.root_key"
    " WHERE child.root_key=?1 AND child.phase IN ('planned','bound') AND task.intent='create_placeholder'"
    " AND (child.conflict_id, child.generation, child.child_operation_id)>(?2, ?3, ?4)"
    " ORDER BY child.conflict_id, child.generation, child.child_operation_id LIMIT 32";
constexpr auto children_text = children_head + "tasks" + children_tail;
constexpr auto final_children_text = children_head + "final_plan_tasks" + children_tail;
constexpr std::string_view children_sql = children_text;
constexpr std::string_view final_children_sql = final_children_text;

struct ChildKey {
  std::string conflict_id;
  std::int64_t generation = 0;
  std::string child_operation_id;
};

sql::Result<ChildKey> read_child_key(const sql::Row& row) {
  ChildKey k;
  return sql::RowColumns(row)(k.conflict_id)(k.generation)(k.child_operation_id).finish(std::move(k));
}

}  // namespace

std::expected<bool, BusinessChildScanError> scan_business_child_placeholders(
    StateStore& store, const RootKey& root_key, const std::optional<RetirementContext>& context) {
  if (!context) return false;
  auto table = plan_task_table(store, root_key);
  if (!table) return std::unexpected(std::move(table.error()));
  const std::string_view page_sql = *table == "final_plan_tasks" ? final_children_sql : children_sql;
  ChildKey cursor{"", 0, ""};
  for (;;) {
    // The page is read whole before any child is classified: no statement
    // stays open across the other stores' reads.
    auto page = store.connection().query_rows(
        page_sql, {root_key.view(), cursor.conflict_id, cursor.generation, cursor.child_operation_id}, read_child_key,
        sql::Caching::uncached);
    if (!page) return std::unexpected(store_error_at(StoreOperation::load, page.error()));
    if (page->empty()) return false;
    for (ChildKey& child : *page) {
      auto planned = load_current_plan_tasks(store, root_key, child.child_operation_id);
      if (!planned) return std::unexpected(std::move(planned.error()));
      cursor = std::move(child);
      if (!*planned) continue;
      auto definition = operation_definition_from_plan_item((*planned)->task, (*planned)->generation);
      if (!definition) return std::unexpected(MalformedPlannedTask{cursor.child_operation_id, definition.error()});
      auto attention = classify_business_child_link(store, root_key, *context, *definition, true);
      if (!attention) return std::unexpected(std::move(attention.error()));
      if (*attention) return true;
    }
  }
}

}  // namespace velmora::core
