#include "store/echo/handoff_dependencies.h"

#include <algorithm>
#include <cstdint>

#include "store/operation_store/journal_release.h"
#include "store/db/sql.h"
#include "store/roots/operation_reads.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

namespace {

constexpr std::size_t max_dependencies = 128;

constexpr std::string_view handoff_target_sql = echo_read_sql::load_handoff_target;
constexpr std::string_view handed_off_done_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff JOIN mutation_echo_expectations AS echo "
    "ON echo.root_key=handoff.root_key AND echo.operation_id=handoff.source_operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=handoff.root_key "
    "AND attempt.operation_id=handoff.mutation_operation_id "
    "WHERE handoff.root_key=?1 AND handoff.mutation_operation_id=?2 AND echo.echo_state='echoed' "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "AND attempt.state='succeeded')";
constexpr std::string_view own_done_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=operation_attempts.root_key AND latest.operation_id=operation_attempts.operation_id) "
    "AND state='succeeded')";

sql::Result<std::string> read_text(const sql::Row& row) { return row.text(0); }

// The operation that finished the dependency's work, or refused.
std::expected<std::string, StoreCheckFailure> effective_dependency(StateStore& store, const RootKey& root_key,
                                                                   const std::string& dependency) {
  auto& conn = store.connection();
  auto undone = echo_restored_by_namespace_undo(store, root_key, dependency);
  if (!undone) return std::unexpected(undone.error());
  if (*undone) return "namespace-undo:" + dependency;
  auto target = conn.query_rows(handoff_target_sql, {root_key.view(), dependency}, read_text, sql::Caching::uncached);
  if (!target) return std::unexpected(StoreCheckFailure::store_failure);
  const std::string& checked = target->empty() ? dependency : target->front();
  auto done = conn.query_i64(target->empty() ? own_done_sql : handed_off_done_sql, {root_key.view(), checked},
                             sql::Caching::uncached);
  if (!done) return std::unexpected(StoreCheckFailure::store_failure);
  if (*done == 0) return std::unexpected(StoreCheckFailure::refused);
  return checked;
}

// The effective operation of every dependency, in ascending dependency order.
std::expected<std::vector<std::string>, StoreCheckFailure> effective_dependencies(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  auto ids = list_operation_dependencies(store.connection(), root_key, operation_id.view(),
                                         static_cast<std::int64_t>(max_dependencies + 1));
  if (!ids) return std::unexpected(StoreCheckFailure::store_failure);
  if (ids->size() > max_dependencies) return std::unexpected(StoreCheckFailure::refused);
  std::vector<std::string> effective;
  effective.reserve(ids->size());
  for (const std::string& id : *ids) {
    if (!is_sized_text(id)) return std::unexpected(StoreCheckFailure::refused);
    auto one = effective_dependency(store, root_key, id);
    if (!one) return std::unexpected(one.error());
    effective.push_back(std::move(*one));
  }
  return effective;
}

}  // namespace

std::expected<bool, StoreCheckFailure> echo_restored_by_namespace_undo(StateStore& store, const RootKey& root_key,
                                                                       std::string_view operation_id) {
  auto id = OperationId::from(operation_id);
  if (!id) return false;  // no echo is stored under an unbounded id
  auto undone = namespace_undo_completed(store, root_key, *id);
  if (!undone) return std::unexpected(StoreCheckFailure::store_failure);
  return *undone;
}

std::expected<std::vector<std::string>, DispatchFailure> operation_dependencies_satisfied(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  auto effective = effective_dependencies(store, root_key, operation_id);
  if (!effective) {
    return std::unexpected(effective.error() == StoreCheckFailure::store_failure ? DispatchFailure::store
                                                                                 : DispatchFailure::not_ready);
  }
  return std::move(*effective);
}

std::expected<std::vector<std::string>, StoreCheckFailure> required_handoff_dependencies(
    StateStore& store, const RootKey& root_key, const OperationId& source_operation_id) {
  auto required = effective_dependencies(store, root_key, source_operation_id);
  if (!required) return std::unexpected(required.error());
  std::sort(required->begin(), required->end());
  if (std::adjacent_find(required->begin(), required->end()) != required->end()) {
    return std::unexpected(StoreCheckFailure::refused);
  }
  return std::move(*required);
}

}  // namespace velmora::core
