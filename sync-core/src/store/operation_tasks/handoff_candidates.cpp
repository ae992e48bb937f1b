#include "store/operation_tasks/handoff_candidates.h"

#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

// ?1 root key, ?2 the last id of the previous page or NULL, ?3 limit, ?4 now,
// ?5 whether a waiting retry without a time is due, ?6 (namespace and create
// only) whether linked deletes are admitted.
constexpr sql::ConstText newest_attempt =
    "=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=?1 AND latest.operation_id=";

constexpr auto unhanded_plans_head =
    "WITH candidates(operation_id) AS (SELECT source_task.operation_id FROM operation_tasks AS source_task "
    "JOIN root_authority_state AS authority ON authority.root_key=source_task.root_key "
    "JOIN operation_attempts AS source_attempt ON source_attempt.root_key=source_task.root_key "
    "AND source_attempt.operation_id=source_task.operation_id "
    "LEFT JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=source_task.root_key "
    "AND handoff.source_operation_id=source_task.operation_id "
    "WHERE source_task.root_key=?1 AND handoff.source_operation_id IS NULL "
    "AND source_task.intent='reconcile_local_observation' AND source_task.executor_family='metadata' "
    "AND json_type(source_task.payload,'$.payload.LocalMutationPlanV1') IS 'object' "
    "AND source_attempt.attempt_number" + newest_attempt + "source_task.operation_id) "
    "AND source_attempt.state IN ('pending','runnable') AND ";

constexpr auto handed_off_head =
    " UNION SELECT expectation.operation_id FROM mutation_echo_expectations AS expectation "
    "JOIN root_authority_state AS authority ON authority.root_key=expectation.root_key "
    "JOIN operation_attempts AS source_attempt ON source_attempt.root_key=expectation.root_key "
    "AND source_attempt.operation_id=expectation.operation_id "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=expectation.root_key "
    "AND handoff.source_operation_id=expectation.operation_id "
    "JOIN operation_attempts AS target_attempt ON target_attempt.root_key=expectation.root_key "
    "AND target_attempt.operation_id=handoff.mutation_operation_id "
    "WHERE expectation.root_key=?1 AND expectation.authority_generation=authority.active_authority_generation "
    "AND expectation.response_state='pending' AND expectation.scan_state='pending' "
    "AND expectation.echo_state='pending' "
    "AND source_attempt.attempt_number" + newest_attempt + "expectation.operation_id) "
    "AND source_attempt.state='succeeded' "
    "AND target_attempt.attempt_number" + newest_attempt + "handoff.mutation_operation_id) "
    "AND ((target_attempt.state='runnable' AND target_attempt.lease_generation IS NULL) "
    "OR (target_attempt.state='waiting_retry' AND ((target_attempt.not_before_unix_ms IS NOT NULL "
    "AND target_attempt.not_before_unix_ms<=?4) OR (target_attempt.not_before_unix_ms IS NULL AND ?5=1)))) AND ";

constexpr sql::ConstText page_tail =
    ") SELECT operation_id FROM candidates WHERE ?2 IS NULL OR operation_id>?2 ORDER BY operation_id LIMIT ?3";

constexpr sql::ConstText draft = "json_extract(source_task.payload,'$.payload.LocalMutationPlanV1.draft_intent')";

constexpr auto all_plans_sql = unhanded_plans_head + "1" + handed_off_head + "1" + page_tail;
constexpr auto namespace_only_sql = unhanded_plans_head + draft + "='namespace'" + handed_off_head +
                                    "expectation.expected_mutation_kind IN ('rename','move')" + page_tail;
constexpr auto namespace_and_create_sql =
    unhanded_plans_head + "(" + draft + " IN ('namespace','create_folder') OR (?6=1 AND " + draft +
    "='delete' AND json_extract(source_task.payload,'$.payload.LocalMutationPlanV1.object_kind') IN "
    "('file','folder') AND json_extract(source_task.payload,'$.payload.LocalMutationPlanV1.lane.kind')='linked'))" +
    handed_off_head +
    "(expectation.expected_mutation_kind IN ('rename','move','folder_create') OR (?6=1 AND "
    "expectation.expected_mutation_kind='delete' AND expectation.expected_item_kind IN ('file','folder')))" +
    page_tail;

}  // namespace

std::expected<std::vector<std::string>, StoreCheckFailure> list_handoff_candidates(HandoffCandidateScope scope,
                                                                                   StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   const HandoffCandidatePage& page) {
  if (page.limit < 1 || page.limit > max_handoff_candidate_page || page.now_unix_ms < 0 ||
      (page.after_operation_id && !is_sized_text(*page.after_operation_id))) {
    return std::unexpected(StoreCheckFailure::invalid);
  }
  const auto read_id = [](const sql::Row& row) { return row.text(0); };
  auto& conn = store.connection();
  sql::Result<std::vector<std::string>> ids;
  const std::int64_t unscheduled = page.allow_unscheduled_retry ? 1 : 0;
  switch (scope) {
    case HandoffCandidateScope::all_plans:
    case HandoffCandidateScope::namespace_only:
      ids = conn.query_rows(scope == HandoffCandidateScope::all_plans ? all_plans_sql.view()
                                                                      : namespace_only_sql.view(),
                            {root_key.view(), page.after_operation_id, page.limit, page.now_unix_ms, unscheduled},
                            read_id, sql::Caching::uncached);
      break;
    case HandoffCandidateScope::namespace_and_create:
      ids = conn.query_rows(namespace_and_create_sql.view(),
                            {root_key.view(), page.after_operation_id, page.limit, page.now_unix_ms, unscheduled,
                             page.include_linked_deletes ? 1 : 0},
                            read_id, sql::Caching::uncached);
      break;
  }
  if (!ids) return std::unexpected(StoreCheckFailure::store_failure);
  for (const std::string& id : *ids) {
    if (!is_bounded_identifier(id)) return std::unexpected(StoreCheckFailure::store_failure);
  }
  return std::move(*ids);
}

}  // namespace velmora::core
