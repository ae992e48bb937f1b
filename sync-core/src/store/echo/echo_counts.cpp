#include "store/echo/echo_counts.h"

namespace velmora::core {

namespace {

constexpr std::string_view echoed_move_dependency_ready_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN mutation_echo_handoffs AS handoff "
    "ON handoff.root_key=echo.root_key AND handoff.source_operation_id=echo.operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=handoff.root_key "
    "AND attempt.operation_id=handoff.mutation_operation_id AND attempt.attempt_number=("
    "SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest WHERE latest.root_key=attempt.root_key "
    "AND latest.operation_id=attempt.operation_id) "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=echo.root_key AND dependency.operation_id=?3 "
    "AND dependency.depends_on_operation_id=echo.operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.local_object_id=?4 AND echo.sequence=?5 "
    "AND echo.authority_generation=?6 AND echo.echo_state='echoed' AND echo.authoritative_echo_revision=?7 "
    "AND echo.expected_mutation_kind IN ('rename','move') AND echo.expected_item_id=?8 "
    "AND attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.attempt_number>0 "
    "AND attempt.lease_generation>0 AND authority.active_authority_generation=echo.authority_generation)";
constexpr std::string_view conflicted_create_echo_count_sql =
    "SELECT COUNT(*) FROM mutation_echo_expectations AS echo JOIN mutation_echo_handoffs AS handoff "
    "ON handoff.root_key=echo.root_key AND handoff.source_operation_id=echo.operation_id "
    "JOIN operation_attempts AS target ON target.root_key=handoff.root_key "
    "AND target.operation_id=handoff.mutation_operation_id "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key "
    "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
    "AND journal.planned_operation_id=echo.operation_id "
    "JOIN item_runtime_states AS state ON state.root_key=echo.root_key AND state.item_id=?2 "
    "JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id "
    "WHERE echo.root_key=?1 AND echo.expected_mutation_kind IN ('file_create','folder_create') "
    "AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL "
    "AND echo.echo_state='conflicted' AND echo.authoritative_echo_revision=?3 "
    "AND target.state='blocked' AND target.failure_category='reconcile_mutation' "
    "AND journal.status='blocked' AND object.lifecycle='present' AND object.dirty_state='dirty' "
    "AND object.linked_item_id IS NULL AND object.linked_scope_id IS NULL "
    "AND object.local_change_sequence=echo.sequence "
    "AND object.base_remote_revision IS NULL AND object.base_content_size IS NULL "
    "AND object.base_content_version IS NULL AND object.base_fingerprint IS NULL "
    "AND state.scope_id=?4 AND state.applied_revision=?3 AND state.remote_lifecycle='active' "
    "AND state.placeholder_presence='missing' AND state.content_presence='online_only' "
    "AND state.local_mutation_state='clean' AND state.pending_remote_action='metadata' "
    "AND state.conflict_state='blocked_preserving_original' "
    "AND state.pending_revision=?3 AND state.pending_content_version IS NULL "
    "AND state.pending_content_fingerprint IS NULL AND state.local_change_sequence IS NULL "
    "AND state.base_revision IS NULL AND state.base_content_version IS NULL "
    "AND state.base_content_fingerprint IS NULL "
    "AND tree.scope_id=?4 AND tree.parent_item_id=json_extract(?5,'$.parent_item_id') "
    "AND tree.name=?6 AND tree.revision=?3 AND tree.tombstone=0 "
    "AND echo.expected_parent_item_id=tree.parent_item_id "
    "AND json_extract(echo.expected_placement,'$.component')=tree.name "
    "AND json_extract(echo.expected_placement,'$.collision_key')=?7 "
    "AND NOT EXISTS(SELECT 1 FROM platform_item_links AS link WHERE link.root_key=state.root_key "
    "AND link.item_id=state.item_id) "
    "AND ?8=echo.sequence";

}  // namespace

sql::Result<std::int64_t> echoed_move_dependency_ready(sql::Connection& conn, const RootKey& root_key,
                                                       const EchoedMoveKey& k) {
  return conn.query_i64(echoed_move_dependency_ready_sql,
                        {root_key.view(), k.echo_operation_id, k.dependent_operation_id, k.local_object_id.bytes(),
                         k.sequence, k.authority_generation, k.authoritative_echo_revision, k.expected_item_id});
}

sql::Result<std::int64_t> conflicted_create_echo_count(sql::Connection& conn, const RootKey& root_key,
                                                       const ConflictedCreateKey& k) {
  return conn.query_i64(conflicted_create_echo_count_sql,
                        {root_key.view(), k.item_id, k.revision, k.scope_id, k.placement_json, k.name,
                         k.collision_key, k.sequence});
}

}  // namespace velmora::core
