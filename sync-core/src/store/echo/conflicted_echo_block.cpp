#include "store/echo/conflicted_echo_block.h"

#include <string_view>

#include "store/operation_store/journal_mutation_failure.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view conflict_pending_echo_sql =
    "UPDATE mutation_echo_expectations SET echo_state='conflicted',authoritative_echo_revision=?1"
    " WHERE root_key=?2 AND operation_id=?3 AND echo_state='pending'";

constexpr std::string_view block_object_sql =
    "UPDATE local_objects SET dirty_state='blocked'"
    " WHERE root_key=?1 AND local_object_id=?2 AND dirty_state IN ('dirty','awaiting_remote_echo')";

constexpr std::string_view block_planned_entries_sql =
    "UPDATE local_observation_journal SET status='blocked'"
    " WHERE root_key=?1 AND planned_operation_id=?2 AND status='planned'";

constexpr std::string_view block_unplanned_entries_sql =
    "UPDATE local_observation_journal SET status='blocked'"
    " WHERE root_key=?1 AND local_object_id=?2 AND status IN ('pending','coalesced') AND planned_operation_id IS NULL";

}  // namespace

std::expected<void, StoreError> block_conflicted_echo(StateStore& store, const RootKey& root_key,
                                                      const OperationId& operation_id,
                                                      const LocalObjectId& local_object_id,
                                                      std::int64_t authoritative_revision) {
  sql::Connection& conn = store.connection();
  const auto run = [&conn](std::string_view statement, sql::Params params) -> std::expected<void, StoreError> {
    auto changed = conn.execute(statement, params);
    if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
    return {};
  };
  const auto& object = local_object_id.bytes();
  if (auto r = run(conflict_pending_echo_sql, {authoritative_revision, root_key.view(), operation_id.view()}); !r)
    return r;
  if (auto r = run(block_object_sql, {root_key.view(), object}); !r) return r;
  if (auto r = run(block_planned_entries_sql, {root_key.view(), operation_id.view()}); !r) return r;
  if (auto r = run(block_unplanned_entries_sql, {root_key.view(), object}); !r) return r;
  auto handed_over = mark_reconcile_mutation(store, root_key, operation_id, authoritative_revision);
  if (!handed_over) return std::unexpected(std::move(handed_over.error()));
  return {};
}

}  // namespace velmora::core
