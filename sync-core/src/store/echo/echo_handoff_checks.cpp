#include "store/echo/echo_handoff_checks.h"

#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace {

// One existence query that stops at the first hand-off breaking a rule. A
// missing echo, source or target task leaves NULL columns, and every rule
// reads NULL as broken.
constexpr std::string_view broken_handoff_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS h"
    " LEFT JOIN mutation_echo_expectations AS echo ON echo.root_key=h.root_key"
    " AND echo.operation_id=h.source_operation_id"
    " LEFT JOIN operation_tasks AS src ON src.root_key=h.root_key AND src.operation_id=h.source_operation_id"
    " LEFT JOIN operation_tasks AS dst ON dst.root_key=h.root_key AND dst.operation_id=h.mutation_operation_id"
    " WHERE echo.operation_id IS NULL OR src.operation_id IS NULL OR dst.operation_id IS NULL"
    " OR h.authority_generation IS NOT echo.authority_generation"
    " OR h.source_operation_id=h.mutation_operation_id"
    " OR src.intent IS NOT 'reconcile_local_observation' OR src.executor_family IS NOT 'metadata'"
    // A plan member that is there must be an object; an absent one is read
    // by the plan certification.
    " OR NOT json_valid(src.payload) OR NOT json_valid(dst.payload)"
    " OR COALESCE(json_type(src.payload,'$.payload.LocalMutationPlanV1'),'object')<>'object'"
    " OR dst.executor_family IS NOT 'mutation'"
    " OR dst.intent IS NOT (CASE echo.expected_mutation_kind WHEN 'folder_create' THEN 'create_remote_folder'"
    " WHEN 'rename' THEN 'rename_remote_item' WHEN 'move' THEN 'move_remote_item'"
    " WHEN 'delete' THEN 'delete_remote_item' END)"
    " OR json_extract(dst.payload,'$.payload.MutationEchoHandoffV1.version') IS NOT 1"
    " OR json_extract(dst.payload,'$.payload.MutationEchoHandoffV1.source_operation_id') IS NOT h.source_operation_id"
    " OR dst.source_event_ids IS NOT src.source_event_ids"
    " OR NOT json_valid(dst.affected_identities) OR json_type(dst.affected_identities)<>'array'"
    " OR json_array_length(dst.affected_identities)<>1"
    " OR (CASE WHEN echo.expected_mutation_kind='folder_create'"
    " THEN dst.expected_revision IS NOT NULL"
    " OR json_extract(dst.affected_identities,'$[0]') IS NOT echo.expected_parent_item_id"
    " OR json_type(dst.affected_identities,'$[0]') IS NOT 'text'"
    " ELSE json_extract(dst.affected_identities,'$[0]') IS NOT echo.expected_item_id"
    " OR json_type(dst.affected_identities,'$[0]') IS NOT 'text'"
    " OR dst.expected_revision IS NOT echo.expected_revision END)"
    " OR NOT EXISTS(SELECT 1 FROM local_observation_journal AS entry WHERE entry.root_key=echo.root_key"
    " AND entry.local_object_id=echo.local_object_id AND entry.sequence=echo.sequence"
    " AND entry.planned_operation_id=echo.operation_id AND entry.status IN ('planned','settled','blocked'))"
    " OR (SELECT a.state FROM operation_attempts AS a WHERE a.root_key=src.root_key"
    " AND a.operation_id=src.operation_id ORDER BY a.attempt_number DESC LIMIT 1) IS NOT 'succeeded')";

}  // namespace

std::expected<void, StoreError> validate_echo_handoffs(sql::Connection& conn) {
  auto found = conn.query_i64(broken_handoff_sql, {}, sql::Caching::uncached);
  if (!found) return std::unexpected(store_error_at(StoreOperation::migration, found.error()));
  if (*found != 0) return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema));
  return {};
}

}  // namespace velmora::core
