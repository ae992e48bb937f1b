#include "store/operation_store/journal_task_listing.h"

#include <optional>
#include <string>
#include <utility>

#include "store/local_conflict_retirement/business_child_operation.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_transaction.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view root_task_ids_sql =
    "SELECT operation_id FROM operation_tasks WHERE root_key=?1 ORDER BY operation_id";

std::expected<std::vector<JournalTask>, StoreError> load_root_tasks(StateStore& store, const RootKey& root_key) {
  auto ids = store.connection().query_rows(root_task_ids_sql, {root_key.view()},
                                           [](const sql::Row& row) { return row.text(0); });
  if (!ids) return journal_failure(stage_read, ids.error());
  std::vector<JournalTask> tasks;
  tasks.reserve(ids->size());
  for (const std::string& id : *ids) {
    auto operation_id = OperationId::from(id);
    if (!operation_id) return journal_refusal(journal_invalid_stored_data, "operation id " + id);
    auto task = load_journal_task(store, root_key, *operation_id);
    if (!task) return std::unexpected(std::move(task.error()));
    if (!*task) return journal_refusal(journal_invalid_stored_data, "operation task vanished: " + id);
    tasks.push_back(std::move(**task));
  }
  return tasks;
}

std::expected<JournalTask, StoreError> load_task_unless_child(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id) {
  auto child = is_business_child_operation(store, root_key.view(), operation_id.view());
  if (!child) return std::unexpected(std::move(child.error()));
  if (*child) return journal_refusal(journal_invalid_transition, "local conflict business child");
  auto task = load_journal_task(store, root_key, operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(StoreError::not_found("operation task"));
  return std::move(**task);
}

}  // namespace

std::expected<std::vector<JournalTask>, StoreError> list_root_operation_tasks(StateStore& store,
                                                                             const RootKey& root_key) {
  return read_in_one_transaction<std::vector<JournalTask>>(store, [&] { return load_root_tasks(store, root_key); });
}

std::expected<JournalTask, StoreError> load_dispatch_context_unless_business_child(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  const OperationId& operation_id) {
  return read_in_one_transaction<JournalTask>(store, [&] { return load_task_unless_child(store, root_key, operation_id); });
}

}  // namespace velmora::core
