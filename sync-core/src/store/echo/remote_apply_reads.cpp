#include "store/echo/remote_apply_reads.h"

#include <string>

namespace velmora::core {

std::expected<RemoteApplyEffect, StoreError> parse_remote_apply_effect(std::string_view text) {
  if (auto effect = remote_apply_effect_from_word(text)) return *effect;
  return broken_stored_data("unknown remote-apply effect '" + std::string(text) + "'");
}

namespace {

// Stand-in, narrower than the full materialisation check: any planned or
// bound child whose placeholder task still has live work counts as pending,
// so the claim reports outstanding placeholder work rather than idle.
constexpr std::string_view pending_business_child_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_business_children AS child "
    "JOIN operation_tasks AS task ON task.root_key=child.root_key AND task.operation_id=child.child_operation_id "
    "AND task.intent='create_placeholder' "
    "JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "AND attempt.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts AS a "
    "WHERE a.root_key=task.root_key AND a.operation_id=task.operation_id) "
    "WHERE child.root_key=?1 AND child.phase IN ('planned','bound') "
    "AND attempt.state IN ('pending','runnable','running','waiting_retry','blocked'))";

}  // namespace

std::expected<bool, StoreError> has_pending_business_child_placeholder(StateStore& store, const RootKey& root_key) {
  auto r = store.connection().query_i64(pending_business_child_sql, {root_key.view()});
  if (!r) return std::unexpected(store_error_at(StoreOperation::load, r.error()));
  return *r != 0;
}

}  // namespace velmora::core
