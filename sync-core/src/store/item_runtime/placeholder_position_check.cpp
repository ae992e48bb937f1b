#include "store/item_runtime/placeholder_position_check.h"

#include <optional>

#include "store/reservations/tombstone_removal_guard.h"
#include "model/operation/identifier.h"
#include "store/remote_tree/remote_item_apply_blocking.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view placeholder_position_sql =
    "SELECT placeholder_position FROM remote_item_causes WHERE root_key=?1 AND item_id=?2 AND placeholder_revision=?3";

// The subtree planner stamps the position into both the cause and the task
// id; a task carrying other causes, or named for another position, was not
// produced by this cause.
bool task_names_position(const PlaceholderTaskFacts& task, std::int64_t position) {
  const std::string number = std::to_string(position);
  if (task.causes.size() != 1 || task.causes.front() != "remote-change:" + number) return false;
  return task.task_id.ends_with(":subtree:" + number);
}

}  // namespace

std::expected<bool, StoreError> placeholder_position_matches_subtree_cause(StateStore& store,
                                                                          const RootKey& root_key,
                                                                          const PlaceholderTaskFacts& task,
                                                                          std::int64_t identity_generation,
                                                                          std::int64_t revision) {
  if (!is_bounded_identifier(task.item_id) || !is_bounded_identifier(task.scope_id)) {
    return std::unexpected(StoreError::invalid_input("item or scope id is blank or too long"));
  }
  if (task.placeholder_revision < 0) return std::unexpected(StoreError::invalid_input("placeholder revision below zero"));

  auto blocked = remote_item_apply_is_blocked(store, root_key, task.item_id);
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  if (*blocked) return false;

  auto rows = store.connection().query_rows(placeholder_position_sql,
                                            {root_key.view(), task.item_id, task.placeholder_revision},
                                            [](const sql::Row& r) { return r.opt_i64(0); });
  if (!rows) return std::unexpected(store_error_at(StoreOperation::load, rows.error()));
  if (rows->empty() || !rows->front()) return false;
  // Positions come from the change feed and are never negative; a negative
  // one cannot name any task.
  const std::int64_t position = *rows->front();
  if (position < 0 || !task_names_position(task, position)) return false;

  return tombstoned_placeholder_link_reusable(store, root_key, task.item_id, task.scope_id, identity_generation,
                                              revision);
}

}  // namespace velmora::core
