#include "store/item_runtime/platform_link_counts.h"

namespace velmora::core {

namespace {

constexpr std::string_view inconsistent_platform_link_count_sql =
    "SELECT COUNT(*) FROM platform_item_links AS link "
    "LEFT JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id "
    "WHERE link.root_key=?1 AND ("
    "state.item_id IS NULL OR link.scope_id<>state.scope_id OR "
    // A restoration that holds the link's relocation lease.
    "(state.platform_identity_generation IS NULL AND NOT EXISTS(SELECT 1 FROM operation_tasks AS restoration "
    "JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=restoration.root_key "
    "AND checkpoint.operation_id=restoration.operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key "
    "AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number "
    "WHERE restoration.root_key=link.root_key AND restoration.intent='reconcile_local_observation' "
    "AND json_type(restoration.payload,'$.payload.NamespaceRestorationV1')='object' "
    "AND json_extract(restoration.payload,'$.payload.NamespaceRestorationV1.stable_item_id')=link.item_id "
    "AND json_extract(restoration.payload,'$.payload.NamespaceRestorationV1.scope_id')=link.scope_id "
    "AND json_extract(restoration.payload,'$.payload.NamespaceRestorationV1.identity_generation')="
    "link.identity_generation "
    "AND json_extract(restoration.payload,'$.payload.NamespaceRestorationV1.expected_revision')=state.applied_revision "
    "AND checkpoint.idempotency_key=restoration.operation_id AND checkpoint.item_id=link.item_id "
    "AND checkpoint.revision=state.applied_revision AND checkpoint.link_token=link.link_token "
    "AND checkpoint.identity_generation=link.identity_generation AND checkpoint.effect='relocate_same_link' "
    "AND checkpoint.expected_prior_presence='online_only' AND checkpoint.phase='running_lease' "
    "AND checkpoint.terminal_disposition IS NULL AND attempt.lease_generation IS NOT NULL "
    "AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NULL "
    "AND ((attempt.state='running' AND attempt.failure_category IS NULL) "
    "OR (attempt.state='blocked' AND attempt.failure_category='namespace_restoration_required'))) "
    // A recovery that holds the item after its delete conflicted.
    "AND NOT EXISTS(SELECT 1 FROM conflict_records AS record JOIN mutation_echo_expectations AS echo "
    "ON echo.root_key=record.root_key AND echo.expected_item_id=record.item_id "
    "JOIN local_objects AS local_object ON local_object.root_key=echo.root_key "
    "AND local_object.local_object_id=echo.local_object_id "
    "WHERE record.root_key=link.root_key AND record.item_id=link.item_id AND record.scope_id=link.scope_id "
    "AND record.conflict_kind='recovery_required' AND record.conflict_state='blocked_preserving_original' "
    "AND record.blocking_reason='base_unavailable' AND record.pending_revision=echo.authoritative_echo_revision "
    "AND record.active_tail_generation=1 AND echo.expected_mutation_kind='delete' AND echo.echo_state='conflicted' "
    "AND local_object.platform_key=link.platform_local_identity "
    "AND local_object.platform_identity_generation=link.identity_generation "
    "AND local_object.linked_item_id=link.item_id AND local_object.linked_scope_id=link.scope_id)) OR "
    "(link.identity_generation<>state.platform_identity_generation AND NOT EXISTS("
    "SELECT 1 FROM remote_apply_checkpoints AS checkpoint WHERE checkpoint.root_key=link.root_key "
    "AND checkpoint.item_id=link.item_id AND checkpoint.link_token=link.link_token "
    "AND checkpoint.identity_generation=link.identity_generation AND checkpoint.phase<>'writer_committed' "
    "AND (checkpoint.terminal_disposition IS NULL "
    "OR checkpoint.terminal_disposition IN ('blocked_mismatch','scope_policy_fenced')) "
    "AND state.platform_identity_generation=link.identity_generation-1)) OR "
    "length(link.link_token)<>32 OR link.identity_generation<=0 OR "
    "link.link_state NOT IN ('planned','present','unbound') OR "
    "(link.link_state='planned' AND link.platform_local_identity IS NOT NULL) OR "
    "(link.link_state='present' AND link.platform_local_identity IS NULL) OR "
    "(link.platform_local_identity IS NOT NULL AND (length(link.platform_local_identity)=0 "
    "OR length(link.platform_local_identity)>4096)) OR "
    "link.last_validated_usn<0)";
constexpr std::string_view unlinked_identity_state_count_sql =
    "SELECT COUNT(*) FROM item_runtime_states AS state "
    "LEFT JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id "
    "WHERE state.root_key=?1 AND state.platform_identity_generation IS NOT NULL AND link.item_id IS NULL";
constexpr std::string_view created_placeholder_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM platform_item_links AS link JOIN item_runtime_states AS state "
    "ON state.root_key=link.root_key AND state.item_id=link.item_id "
    "JOIN sync_root_platforms AS root ON root.root_key=link.root_key AND root.platform='windows' "
    "JOIN operation_tasks AS operation ON operation.root_key=link.root_key AND operation.operation_id=?5 "
    "JOIN operation_attempts AS attempt ON attempt.root_key=operation.root_key "
    "AND attempt.operation_id=operation.operation_id AND attempt.attempt_number=("
    "SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest WHERE latest.root_key=attempt.root_key "
    "AND latest.operation_id=attempt.operation_id) "
    "WHERE link.root_key=?1 AND link.item_id=?2 AND link.scope_id=?3 AND link.link_state='present' "
    "AND link.platform_local_identity IS NOT NULL AND link.last_validated_usn IS NOT NULL "
    "AND state.scope_id=?3 AND state.applied_revision=?4 "
    "AND state.platform_identity_generation=link.identity_generation AND state.remote_lifecycle='active' "
    "AND state.placeholder_presence='present' AND state.content_presence='online_only' "
    "AND state.local_mutation_state='clean' AND length(root.registration_tag)=16 "
    "AND operation.intent='create_placeholder' AND operation.expected_revision=?4 AND attempt.state='succeeded')";

}  // namespace

sql::Result<std::int64_t> inconsistent_platform_link_count(sql::Connection& conn, const RootKey& root_key) {
  return conn.query_i64(inconsistent_platform_link_count_sql, {root_key.view()});
}

sql::Result<std::int64_t> unlinked_identity_state_count(sql::Connection& conn, const RootKey& root_key) {
  return conn.query_i64(unlinked_identity_state_count_sql, {root_key.view()});
}

sql::Result<std::int64_t> created_placeholder_settled(sql::Connection& conn, const RootKey& root_key,
                                                      std::string_view item_id, std::string_view scope_id,
                                                      std::int64_t revision,
                                                      std::string_view placeholder_operation_id) {
  return conn.query_i64(created_placeholder_settled_sql,
                        {root_key.view(), item_id, scope_id, revision, placeholder_operation_id});
}

}  // namespace velmora::core
