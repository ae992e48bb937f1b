#include "store/reservations/remote_apply_commit_guards.h"

#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view checkpoint_acknowledged_sql =
    "SELECT EXISTS(SELECT 1 FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2 AND "
    "idempotency_key=?3 AND attempt_number=?4 AND item_id=?5 AND revision=?6 AND link_token=?7 AND "
    "identity_generation=?8 AND effect=?9 AND expected_prior_presence=?10 AND phase='platform_acknowledged')";

// The affected identities are compared as JSON, so a stored array that only
// differs in spacing still names the item alone.
constexpr std::string_view successor_waiting_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_dependencies d JOIN operation_tasks t ON t.root_key=d.root_key AND "
    "t.operation_id=d.operation_id JOIN operation_attempts a ON a.root_key=t.root_key AND "
    "a.operation_id=t.operation_id WHERE d.root_key=?1 AND d.depends_on_operation_id=?2 AND "
    "t.expected_revision=?3 AND CASE WHEN json_valid(t.affected_identities) THEN "
    "json(t.affected_identities)=json_array(?4) ELSE 0 END AND t.intent IN "
    "('refresh_resident_content','apply_remote_placement') AND a.attempt_number=(SELECT MAX(m.attempt_number) "
    "FROM operation_attempts m WHERE m.root_key=t.root_key AND m.operation_id=t.operation_id) AND a.state IN "
    "('pending','runnable','waiting_retry'))";

}  // namespace

// Both run per call and are not kept in the statement cache: they are asked
// once per commit and would only push out statements that run often.
std::expected<bool, StoreError> remote_apply_checkpoint_acknowledged(StateStore& store, const RootKey& root_key,
                                                                    const AcknowledgedCheckpointKey& key) {
  auto r = store.connection().query_i64(
      checkpoint_acknowledged_sql,
      {root_key.view(), key.operation_id, key.idempotency_key, key.attempt_number, key.item_id, key.revision,
       sql::blob(key.link_token), key.identity_generation, key.effect, key.expected_prior_presence},
      sql::Caching::uncached);
  if (!r) return std::unexpected(store_db_failure(StoreOperation::load, r.error()));
  return *r != 0;
}

std::expected<bool, StoreError> has_pending_successor_content_task(StateStore& store, const RootKey& root_key,
                                                                  const OperationId& operation_id,
                                                                  std::int64_t revision, std::string_view item_id) {
  auto r = store.connection().query_i64(
      successor_waiting_sql, {root_key.view(), operation_id.view(), revision, item_id}, sql::Caching::uncached);
  if (!r) return std::unexpected(store_db_failure(StoreOperation::load, r.error()));
  return *r != 0;
}

}  // namespace velmora::core
