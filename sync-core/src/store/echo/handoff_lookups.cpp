#include "store/echo/handoff_lookups.h"

#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view handoff_source_echoed_and_target_succeeded_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff JOIN mutation_echo_expectations AS echo "
    "ON echo.root_key=handoff.root_key AND echo.operation_id=handoff.source_operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=handoff.root_key "
    "AND attempt.operation_id=handoff.mutation_operation_id "
    "WHERE handoff.root_key=?1 AND handoff.mutation_operation_id=?2 AND echo.echo_state='echoed' "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "AND attempt.state='succeeded')";
constexpr std::string_view handoff_superseded_before_start_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=handoff.root_key "
    "AND echo.operation_id=handoff.source_operation_id "
    "JOIN operation_attempts AS source_attempt ON source_attempt.root_key=handoff.root_key "
    "AND source_attempt.operation_id=handoff.source_operation_id "
    "JOIN operation_attempts AS target_attempt ON target_attempt.root_key=handoff.root_key "
    "AND target_attempt.operation_id=handoff.mutation_operation_id "
    "WHERE handoff.root_key=?1 AND handoff.source_operation_id=?2 AND handoff.mutation_operation_id=?3 "
    "AND handoff.authority_generation=?4 AND echo.authority_generation=handoff.authority_generation "
    "AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND echo.authoritative_echo_revision IS NULL "
    "AND source_attempt.attempt_number=0 AND source_attempt.state='succeeded' "
    "AND source_attempt.lease_generation IS NULL AND source_attempt.started_unix_ms IS NULL "
    "AND source_attempt.finished_unix_ms=0 AND source_attempt.retry_count=0 AND source_attempt.checkpoint_revision=0 "
    "AND target_attempt.attempt_number=0 AND target_attempt.state='cancelled' "
    "AND target_attempt.failure_category='local_mutation_superseded' "
    "AND target_attempt.lease_generation IS NULL AND target_attempt.started_unix_ms IS NULL "
    "AND target_attempt.finished_unix_ms IS NULL AND target_attempt.retry_count=0 "
    "AND target_attempt.checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=target_attempt.root_key "
    "AND later.operation_id=target_attempt.operation_id AND later.attempt_number>0) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=target_attempt.root_key "
    "AND receipt.operation_id=target_attempt.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=target_attempt.root_key "
    "AND checkpoint.operation_id=target_attempt.operation_id))";
constexpr std::string_view namespace_handoff_settled_for_followup_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS source JOIN mutation_echo_handoffs AS handoff "
    "ON handoff.root_key=source.root_key AND handoff.source_operation_id=source.operation_id "
    "JOIN operation_attempts AS target_attempt ON target_attempt.root_key=handoff.root_key "
    "AND target_attempt.operation_id=handoff.mutation_operation_id "
    "JOIN operation_tasks AS source_task ON source_task.root_key=source.root_key "
    "AND source_task.operation_id=source.operation_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=source.root_key "
    "AND journal.local_object_id=source.local_object_id "
    "WHERE source.root_key=?1 AND source.operation_id=?2 AND handoff.mutation_operation_id=?3 "
    "AND source.expected_mutation_kind IN ('rename','move') AND source.echo_state='echoed' "
    "AND source.authoritative_echo_revision=?4 AND source.local_object_id=?5 AND source.expected_item_id=?6 "
    "AND target_attempt.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts AS a "
    "WHERE a.root_key=target_attempt.root_key AND a.operation_id=target_attempt.operation_id) "
    "AND target_attempt.state='succeeded' AND journal.sequence=?7 "
    "AND ((journal.planned_operation_id=source.operation_id AND journal.status='settled' "
    "AND json_extract(source_task.payload,'$.payload.LocalMutationPlanV1.content_followup')=1) "
    "OR journal.sequence>source.sequence))";
// No receipt at all is as good as a matching one: the echo alone proves it.
constexpr std::string_view handoff_mutation_succeeded_and_echoed_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff JOIN mutation_echo_expectations AS echo "
    "ON echo.root_key=handoff.root_key AND echo.operation_id=handoff.source_operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "AND authority.active_authority_generation=echo.authority_generation "
    "JOIN operation_tasks AS source ON source.root_key=handoff.root_key "
    "AND source.operation_id=handoff.source_operation_id "
    "JOIN operation_tasks AS target ON target.root_key=handoff.root_key "
    "AND target.operation_id=handoff.mutation_operation_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key "
    "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
    "AND journal.planned_operation_id=handoff.source_operation_id "
    "JOIN operation_attempts AS current ON current.root_key=handoff.root_key "
    "AND current.operation_id=handoff.mutation_operation_id "
    "LEFT JOIN mutation_receipts AS receipt ON receipt.root_key=handoff.root_key "
    "AND receipt.operation_id=handoff.mutation_operation_id "
    "WHERE handoff.root_key=?1 AND handoff.mutation_operation_id=?2 "
    "AND handoff.authority_generation=echo.authority_generation "
    "AND source.intent='reconcile_local_observation' AND source.executor_family='metadata' "
    "AND json_type(source.payload,'$.payload.LocalMutationPlanV1')='object' AND target.executor_family='mutation' "
    "AND target.intent=CASE echo.expected_mutation_kind WHEN 'folder_create' THEN 'create_remote_folder' "
    "WHEN 'rename' THEN 'rename_remote_item' WHEN 'move' THEN 'move_remote_item' "
    "WHEN 'delete' THEN 'delete_remote_item' ELSE '' END "
    "AND lower(hex(echo.client_mutation_id))=?3 AND echo.sequence=?4 AND echo.echo_state='echoed' "
    "AND (echo.authoritative_echo_revision>0 "
    "OR (echo.expected_mutation_kind='folder_create' AND echo.authoritative_echo_revision=0)) "
    "AND journal.status='settled' AND current.attempt_number=?5 AND current.lease_generation=?6 "
    "AND current.state='succeeded' AND current.failure_category IS NULL "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS newer WHERE newer.root_key=current.root_key "
    "AND newer.operation_id=current.operation_id AND newer.attempt_number>current.attempt_number) "
    "AND (receipt.operation_id IS NULL OR (receipt.client_mutation_id=?3 AND receipt.request_fingerprint=?7 "
    "AND receipt.state='reconciled' AND receipt.semantic_result IS NULL "
    "AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision)))";
constexpr std::string_view handoff_echo_conflicted_and_blocked_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff JOIN mutation_echo_expectations AS echo "
    "ON echo.root_key=handoff.root_key AND echo.operation_id=handoff.source_operation_id "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=handoff.root_key "
    "AND receipt.operation_id=handoff.mutation_operation_id "
    "JOIN operation_tasks AS source ON source.root_key=handoff.root_key "
    "AND source.operation_id=handoff.source_operation_id "
    "JOIN operation_tasks AS target ON target.root_key=handoff.root_key "
    "AND target.operation_id=handoff.mutation_operation_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key "
    "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
    "AND journal.planned_operation_id=echo.operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "AND authority.active_authority_generation=echo.authority_generation "
    "JOIN operation_attempts AS current ON current.root_key=target.root_key "
    "AND current.operation_id=target.operation_id AND current.attempt_number=?3 "
    "WHERE handoff.root_key=?1 AND handoff.mutation_operation_id=?2 "
    "AND handoff.authority_generation=echo.authority_generation AND echo.echo_state='conflicted' "
    "AND echo.authoritative_echo_revision=?4 AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id)) "
    "AND receipt.state='acknowledged' AND receipt.semantic_result IS NULL "
    "AND receipt.authoritative_echo_revision IS NULL "
    "AND source.intent='reconcile_local_observation' AND source.executor_family='metadata' "
    "AND json_type(source.payload,'$.payload.LocalMutationPlanV1')='object' "
    "AND target.executor_family=CASE echo.expected_mutation_kind WHEN 'file_create' THEN 'transfer' "
    "ELSE 'mutation' END "
    "AND target.intent=CASE echo.expected_mutation_kind WHEN 'folder_create' THEN 'create_remote_folder' "
    "WHEN 'file_create' THEN 'upload_content' WHEN 'rename' THEN 'rename_remote_item' "
    "WHEN 'move' THEN 'move_remote_item' WHEN 'delete' THEN 'delete_remote_item' ELSE '' END "
    "AND json_extract(target.payload,'$.payload.MutationEchoHandoffV1.source_operation_id')="
    "handoff.source_operation_id "
    "AND journal.status='blocked' AND current.state='blocked' AND current.failure_category='reconcile_mutation')";

}  // namespace

std::expected<bool, StoreError> handoff_source_echoed_and_target_succeeded(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           std::string_view mutation_operation_id) {
  return ask_store_predicate(store, handoff_source_echoed_and_target_succeeded_sql,
                             {root_key.view(), mutation_operation_id});
}

std::expected<bool, StoreError> handoff_superseded_before_start(StateStore& store, const RootKey& root_key,
                                                                std::string_view source_operation_id,
                                                                std::string_view mutation_operation_id,
                                                                std::int64_t authority_generation) {
  return ask_store_predicate(store, handoff_superseded_before_start_sql,
                             {root_key.view(), source_operation_id, mutation_operation_id, authority_generation});
}

std::expected<bool, StoreError> namespace_handoff_settled_for_followup(StateStore& store, const RootKey& root_key,
                                                                       const SettledNamespaceHandoff& h) {
  return ask_store_predicate(store, namespace_handoff_settled_for_followup_sql,
                             {root_key.view(), h.source_operation_id, h.mutation_operation_id,
                              h.authoritative_echo_revision, h.local_object_id.bytes(), h.expected_item_id,
                              h.observation_sequence});
}

std::expected<bool, StoreError> handoff_mutation_succeeded_and_echoed(StateStore& store, const RootKey& root_key,
                                                                      std::string_view mutation_operation_id,
                                                                      const SucceededHandoffAttempt& a) {
  return ask_store_predicate(store, handoff_mutation_succeeded_and_echoed_sql,
                             {root_key.view(), mutation_operation_id, a.client_mutation_id, a.echo_sequence,
                              a.attempt_number, a.lease_generation, a.request_fingerprint});
}

std::expected<bool, StoreError> handoff_echo_conflicted_and_blocked(StateStore& store, const RootKey& root_key,
                                                                    std::string_view mutation_operation_id,
                                                                    std::int64_t attempt_number,
                                                                    std::int64_t authoritative_echo_revision) {
  return ask_store_predicate(store, handoff_echo_conflicted_and_blocked_sql,
                             {root_key.view(), mutation_operation_id, attempt_number, authoritative_echo_revision});
}

}  // namespace velmora::core
