#include "store/reservations/tombstone_removal_guard.h"

#include "store/db/sql.h"

namespace velmora::core {
namespace {

// The platform-task probe names subtree_operation_item_idx on purpose: the
// statement must not prepare against a schema that lost the index the
// readiness probes share.
constexpr std::string_view tombstone_removal_committed_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states s "
    "JOIN platform_item_links l ON l.root_key=s.root_key AND l.item_id=s.item_id "
    "JOIN remote_apply_checkpoints c ON c.root_key=s.root_key AND c.item_id=s.item_id "
    "JOIN operation_attempts a ON a.root_key=c.root_key AND a.operation_id=c.operation_id "
    "AND a.attempt_number=c.attempt_number "
    "WHERE s.root_key=?1 AND s.item_id=?2 AND s.scope_id=?3 AND s.remote_lifecycle='tombstoned' "
    "AND s.placeholder_presence='missing' AND s.local_mutation_state='clean' AND s.conflict_state='none' "
    "AND s.platform_identity_generation=?4 "
    "AND l.identity_generation=?4 AND l.link_state='unbound' "
    "AND c.identity_generation=?4 AND c.link_token=l.link_token AND c.revision=?5 AND c.effect='remove_same_link' "
    "AND c.phase='writer_committed' AND c.terminal_disposition IS NULL "
    "AND a.state='succeeded' "
    "AND NOT EXISTS(SELECT 1 FROM local_objects o WHERE o.root_key=?1 AND o.linked_item_id=?2 "
    "AND o.lifecycle<>'replaced') "
    "AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints u WHERE u.root_key=?1 AND u.item_id=?2 "
    "AND u.phase<>'writer_committed' AND u.terminal_disposition IS NULL) "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks t INDEXED BY subtree_operation_item_idx "
    "WHERE t.root_key=?1 AND t.affected_identities=json_array(?2) AND t.executor_family='platform' "
    "AND (SELECT x.state FROM operation_attempts x WHERE x.root_key=t.root_key AND x.operation_id=t.operation_id "
    "ORDER BY x.attempt_number DESC LIMIT 1) IN ('pending','runnable','running','waiting_retry','blocked')))";

}  // namespace

std::expected<bool, StoreError> tombstoned_placeholder_link_reusable(StateStore& store, const RootKey& root_key,
                                                                     std::string_view item_id,
                                                                     std::string_view scope_id,
                                                                     std::int64_t identity_generation,
                                                                     std::int64_t revision) {
  auto r = store.connection().query_i64(tombstone_removal_committed_sql,
                                        {root_key.view(), item_id, scope_id, identity_generation, revision});
  if (!r) return std::unexpected(store_error_at(StoreOperation::load, r.error()));
  return *r == 1;
}

}  // namespace velmora::core
