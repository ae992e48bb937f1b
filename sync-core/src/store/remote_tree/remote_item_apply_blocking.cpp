#include "store/remote_tree/remote_item_apply_blocking.h"

#include <string>

#include "store/observed_delete_store/directory_delete_cancellation.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// The bind-existing-resident probe names its index: the subtree readiness
// probes rely on the same one, and the planner would otherwise scan tasks.
const std::string& blocked_sql() {
  static const std::string sql =
      "SELECT "
      "EXISTS(SELECT 1 FROM mutation_echo_expectations e INDEXED BY subtree_echo_item_idx "
      "WHERE e.root_key=?1 AND e.expected_item_id=?2 AND e.echo_state='pending' AND NOT " +
      directory_delete_cancellation_predicate("e", "parent.phase='echoed'") +
      ") OR "
      "EXISTS(SELECT 1 FROM mutation_echo_expectations e INDEXED BY subtree_echo_item_idx "
      "JOIN native_echo_acknowledgements a ON a.root_key=e.root_key AND a.operation_id=e.operation_id "
      "WHERE e.root_key=?1 AND e.expected_item_id=?2 AND a.ack_state<>'acknowledged') OR "
      "EXISTS(SELECT 1 FROM local_replacement_bind_obligations b "
      "WHERE b.root_key=?1 AND b.item_id=?2 AND b.state IN ('pending','blocked')) OR "
      "EXISTS(SELECT 1 FROM operation_tasks t INDEXED BY subtree_operation_item_idx "
      "WHERE t.root_key=?1 AND t.affected_identities=json_array(?2) AND t.intent='create_placeholder' "
      "AND CASE WHEN json_valid(t.payload) THEN COALESCE("
      "json_extract(t.payload,'$.payload.PlaceholderMaterialization.task.CreatePlaceholder.materialization_mode'),"
      "json_extract(t.payload,'$.payload.Metadata.CreatePlaceholder.materialization_mode')) "
      "IS 'BindExistingResident' ELSE 0 END "
      "AND (SELECT a.state FROM operation_attempts a WHERE a.root_key=t.root_key AND a.operation_id=t.operation_id "
      "ORDER BY a.attempt_number DESC LIMIT 1)<>'succeeded')";
  return sql;
}

}  // namespace

std::expected<bool, StoreError> remote_item_apply_is_blocked(StateStore& store, const RootKey& root_key,
                                                             std::string_view item_id) {
  auto r = store.connection().query_i64(blocked_sql(), {root_key.view(), item_id});
  if (!r) return std::unexpected(store_error_at(StoreOperation::load, r.error()));
  return *r != 0;
}

}  // namespace velmora::core
