#include "store/db/write_authorizer.h"

#include <array>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace {

// Inserts and deletes on these tables count.
constexpr std::array<std::string_view, 22> insert_delete_tables = {
    "conflict_records",
    "final_plan_tasks",
    "item_runtime_states",
    "local_conflict_attention",
    "local_objects",
    "local_observation_journal",
    "local_replacement_bind_obligations",
    "mutation_echo_expectations",
    "mutation_echo_handoffs",
    "native_echo_acknowledgements",
    "operation_attempts",
    "operation_dependencies",
    "operation_tasks",
    "platform_item_links",
    "preservation_checkpoints",
    "preservation_work_items",
    "recovery_records",
    "remote_apply_checkpoints",
    "remote_apply_lease_facts",
    "task_checkpoints",
    "task_plans",
    "tasks",
};

// Updates of any column of these tables count.
constexpr std::array<std::string_view, 15> update_any_column_tables = {
    "conflict_records",
    "final_plan_tasks",
    "local_observation_journal",
    "local_replacement_bind_obligations",
    "mutation_echo_expectations",
    "mutation_echo_handoffs",
    "native_echo_acknowledgements",
    "operation_dependencies",
    "operation_tasks",
    "preservation_checkpoints",
    "preservation_work_items",
    "recovery_records",
    "remote_apply_checkpoints",
    "remote_apply_lease_facts",
    "tasks",
};

struct TrackedColumn {
  std::string_view table;
  std::string_view column;
};

// Updates of only these columns count for the remaining tracked tables.
constexpr std::array<TrackedColumn, 27> update_tracked_columns = {{
    {"item_runtime_states", "root_key"},
    {"item_runtime_states", "item_id"},
    {"item_runtime_states", "applied_revision"},
    {"item_runtime_states", "placeholder_presence"},
    {"item_runtime_states", "local_mutation_state"},
    {"item_runtime_states", "pending_remote_action"},
    {"item_runtime_states", "conflict_state"},
    {"item_runtime_states", "platform_identity_generation"},
    {"local_conflict_attention", "review_state"},
    {"local_objects", "root_key"},
    {"local_objects", "local_object_id"},
    {"local_objects", "lifecycle"},
    {"local_objects", "dirty_state"},
    {"operation_attempts", "root_key"},
    {"operation_attempts", "operation_id"},
    {"operation_attempts", "attempt_number"},
    {"operation_attempts", "state"},
    {"operation_attempts", "failure_category"},
    {"platform_item_links", "root_key"},
    {"platform_item_links", "item_id"},
    {"platform_item_links", "identity_generation"},
    {"platform_item_links", "platform_local_identity"},
    {"platform_item_links", "link_state"},
    {"task_plans", "root_key"},
    {"task_plans", "plan_id"},
    {"task_plans", "generation"},
    {"task_plans", "plan_kind"},
}};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) noexcept {
  for (std::string_view t : list)
    if (t == name) return true;
  return false;
}

template <std::size_t N>
bool contains(const std::array<TrackedColumn, N>& list, std::string_view table, std::string_view column) noexcept {
  for (const auto& c : list)
    if (c.table == table && c.column == column) return true;
  return false;
}

bool authorizer_callback(void* context, int action, const char* arg1, const char* arg2) noexcept {
  return write_authorizer(*static_cast<StoreChangeCounter*>(context), action, arg1, arg2);
}

}  // namespace

bool is_tracked_write(int action, const char* arg1, const char* arg2) noexcept {
  if (arg1 == nullptr) return false;
  const std::string_view table(arg1);
  switch (action) {
    case sql::action_insert:
    case sql::action_delete:
      return contains(insert_delete_tables, table);
    case sql::action_update: {
      if (contains(update_any_column_tables, table)) return true;
      if (arg2 == nullptr) return false;
      const std::string_view column(arg2);
      return contains(update_tracked_columns, table, column);
    }
    default:
      return false;
  }
}

bool write_authorizer(StoreChangeCounter& counter, int action, const char* arg1, const char* arg2) noexcept {
  if (!is_tracked_write(action, arg1, arg2)) return false;
  counter.increment();
  return true;
}

SharedStoreChangeCounter install_write_authorizer(sql::Connection& conn) {
  auto counter = std::make_shared<StoreChangeCounter>();
  // The connection keeps a share of the counter for as long as the observer
  // is installed, so the raw context pointer stays valid.
  conn.set_authorizer(&authorizer_callback, counter.get(), counter);
  return counter;
}

}  // namespace velmora::core
