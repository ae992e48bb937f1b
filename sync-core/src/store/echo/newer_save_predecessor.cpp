#include "store/echo/newer_save_predecessor.h"

namespace velmora::core {

namespace {

constexpr std::string_view earlier_update_waiting_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS current JOIN mutation_echo_expectations AS echo "
    "ON echo.root_key=current.root_key AND echo.expected_item_id=current.linked_item_id "
    "WHERE current.root_key=?1 AND current.local_object_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.echo_state<>'echoed' AND echo.response_state='pending' "
    "AND (echo.local_object_id<>current.local_object_id OR echo.sequence<=?3))";

}  // namespace

std::expected<NewerSavePredecessor, LocalPlanningFailure> find_newer_save_predecessor(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, std::int64_t sequence) {
  if (sequence < 0) return std::unexpected(planning_failure(LocalPlanningFailureKind::invalid_input));
  auto waiting = store.connection().query_i64(earlier_update_waiting_sql,
                                              {root_key.view(), local_object_id.bytes(), sequence},
                                              sql::Caching::uncached);
  if (!waiting) {
    return std::unexpected(LocalPlanningFailure{LocalPlanningFailureKind::store, waiting.error().sqlite_code(),
                                                StorePhase::inside_transaction, {}});
  }
  if (*waiting != 0) return std::unexpected(planning_failure(LocalPlanningFailureKind::invalid_input));
  return NewerSavePredecessor{};
}

}  // namespace velmora::core
