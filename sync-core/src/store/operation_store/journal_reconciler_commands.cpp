#include "store/operation_store/journal_reconciler_commands.h"

#include <limits>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "store/local_conflict_retirement/business_child_operation.h"
#include "model/operation/fingerprint.h"
#include "model/operation/identifier_text.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_release.h"
#include "store/operation_store/journal_repeat.h"
#include "store/operation_store/journal_transaction.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

using CommandAnswer = std::expected<JournalCommandResult, StoreError>;

constexpr std::string_view command_plan_kind_sql = "SELECT plan_kind FROM task_plans WHERE root_key=?1 AND plan_id=?2";

// The statements over a plan's task table carry the table's name, "{T}",
// which is always one of the two plan task tables, aliased "r". A
// remote-apply edge is the text at "$.RemoteApply.depends_on_operation_id"
// of a task other than a placeholder creation.
constexpr std::string_view edge_rows =
    "r.intent<>'create_placeholder' AND r.payload IS NOT NULL AND json_valid(r.payload) "
    "AND json_type(r.payload,'$.RemoteApply.depends_on_operation_id')='text'";
constexpr std::string_view edge_target = "json_extract(r.payload,'$.RemoteApply.depends_on_operation_id')";

constexpr std::string_view invalid_payload_sql =
    "SELECT EXISTS(SELECT 1 FROM {T} AS r WHERE r.root_key=?1 AND r.payload IS NOT NULL "
    "AND NOT json_valid(r.payload))";
constexpr std::string_view shared_key_sql =
    "SELECT EXISTS(SELECT 1 FROM {T} AS r WHERE r.root_key=?1 AND r.intent<>'create_placeholder' "
    "GROUP BY r.idempotency_key HAVING COUNT(*)>1)";
constexpr std::string_view dangling_edge_sql =
    "SELECT EXISTS(SELECT 1 FROM {T} AS r WHERE r.root_key=?1 AND {EDGE} "
    "AND NOT EXISTS(SELECT 1 FROM {T} AS d WHERE d.root_key=?1 AND d.intent<>'create_placeholder' "
    "AND d.task_id={TARGET}) "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS o WHERE o.root_key=?1 AND o.operation_id={TARGET}))";
// Each (start, reached) pair is visited once, so the walk ends.
constexpr std::string_view cycle_sql =
    "WITH RECURSIVE edges(src,dst) AS ("
    "SELECT operation_id, depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 "
    "UNION SELECT r.task_id, {TARGET} FROM {T} AS r WHERE r.root_key=?1 AND {EDGE}), "
    "reach(start,node) AS ("
    "SELECT t.task_id, e.dst FROM {T} AS t JOIN edges AS e ON e.src=t.task_id "
    "WHERE t.root_key=?1 AND t.intent<>'create_placeholder' "
    "UNION SELECT reach.start, e.dst FROM reach JOIN edges AS e ON e.src=reach.node) "
    "SELECT EXISTS(SELECT 1 FROM reach WHERE start=node)";
constexpr std::string_view link_edges_sql =
    "INSERT OR IGNORE INTO operation_dependencies(root_key, operation_id, depends_on_operation_id) "
    "SELECT ?1, r.task_id, {TARGET} FROM {T} AS r WHERE r.root_key=?1 AND {EDGE} AND r.task_id<>{TARGET} "
    "AND EXISTS(SELECT 1 FROM operation_tasks AS o WHERE o.root_key=?1 AND o.operation_id=r.task_id) "
    "AND EXISTS(SELECT 1 FROM operation_tasks AS o WHERE o.root_key=?1 AND o.operation_id={TARGET})";

constexpr std::string_view cancel_lost_callback_sql =
    "UPDATE operation_attempts AS a SET state='cancelled', failure_category='callback_lost', finished_unix_ms=?1 "
    "WHERE a.root_key=?2 AND a.operation_id=?3 "
    "AND a.state IN ('pending','runnable','running','waiting_retry','blocked') "
    "AND a.attempt_number=(SELECT MAX(l.attempt_number) FROM operation_attempts AS l "
    "WHERE l.root_key=a.root_key AND l.operation_id=a.operation_id) "
    "AND EXISTS(SELECT 1 FROM operation_tasks AS t WHERE t.root_key=?2 AND t.operation_id=?3 "
    "AND t.intent='hydrate_range')";

// The intent list is appended as one placeholder per intent.
constexpr std::string_view disable_capability_prefix =
    "UPDATE operation_attempts AS a SET state='cancelled', failure_category='capability_disabled' "
    "WHERE a.root_key=?1 AND a.state IN ('pending','runnable','waiting_retry') "
    "AND a.attempt_number=(SELECT MAX(l.attempt_number) FROM operation_attempts AS l "
    "WHERE l.root_key=a.root_key AND l.operation_id=a.operation_id) "
    "AND a.operation_id IN (SELECT t.operation_id FROM operation_tasks AS t WHERE t.root_key=?2 AND t.intent IN (";

std::string replaced_all(std::string text, std::string_view key, std::string_view value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

std::string over_table(std::string_view statement, std::string_view table) {
  return replaced_all(replaced_all(replaced_all(std::string(statement), "{EDGE}", edge_rows), "{TARGET}", edge_target),
                      "{T}", table);
}

std::expected<void, StoreError> check_plan_id(std::string_view plan_id) {
  if (!is_bounded_identifier(plan_id)) return journal_refusal(journal_invalid_operation, "invalid plan id");
  return {};
}

// The plan's task table: the bounded final projection keeps its own.
std::expected<std::string_view, StoreError> plan_task_table(StateStore& store, const RootKey& root,
                                                            std::string_view plan_id) {
  auto checked = check_plan_id(plan_id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto kind = sql::optional_row(store.connection().query_single_row(
      command_plan_kind_sql, {root.view(), plan_id}, [](const sql::Row& row) { return row.text(0); }));
  if (!kind) return journal_failure(stage_read, kind.error());
  if (*kind == std::optional<std::string>("bounded_final_projection")) return std::string_view("final_plan_tasks");
  if (*kind == std::optional<std::string>("final_projection") || *kind == std::optional<std::string>("materialized")) {
    return std::string_view("tasks");
  }
  return journal_refusal(journal_invalid_operation, "no task plan of a known kind");
}

std::expected<bool, StoreError> ask(StateStore& store, const std::string& statement, const RootKey& root) {
  auto found = store.connection().query_i64(statement, {root.view()});
  if (!found) return journal_failure(stage_read, found.error());
  return *found != 0;
}

CommandAnswer empty_summary() { return JournalCommandResult{InsertOutcome{}}; }

CommandAnswer insert(StateStore& store, const RootKey& root, const std::string& plan_id,
              const std::vector<OperationDefinition>& definitions, PlanScope scope) {
  auto outcome = insert_operation_task(store, root, plan_id, definitions, scope);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return JournalCommandResult{std::move(*outcome)};
}

// Whether the stored operation the definition names (if any) is the same
// operation, as a planned insert would judge it; none when nothing is stored.
std::expected<std::optional<bool>, StoreError> verify_one(StateStore& store, const RootKey& root,
                                                          std::string_view plan_id, const OperationDefinition& d) {
  auto limits = validate_operation_definition_limits(d.operation_id(), d.idempotency_key(), d.source_event_ids(),
                                                     d.affected_identities(), d.preconditions(), d.payload(),
                                                     d.guards(), d.dependencies());
  if (!limits) return journal_refusal(journal_invalid_operation, std::string(word(limits.error())));
  auto operation_id = OperationId::from(d.operation_id());
  if (!operation_id) return journal_refusal(journal_invalid_operation, "invalid operation id");
  auto stored = find_stored_operation(store, root, *operation_id, d.idempotency_key());
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<bool>();
  auto repeats = definition_repeats_stored_task(store, root, plan_id, true, **stored, d, definition_fingerprint(d));
  if (!repeats) return std::unexpected(std::move(repeats.error()));
  return std::optional<bool>(*repeats);
}

CommandAnswer verify_planned(StateStore& store, const RootKey& root, const journal_command::VerifyPlannedOperations& c) {
  auto checked = check_plan_id(c.plan_id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (c.definitions.size() > max_insert_batch) {
    return journal_refusal(journal_invalid_operation, "batch above 512 definitions");
  }
  InsertOutcome summary;
  std::set<std::string_view> seen;
  for (const OperationDefinition& d : c.definitions) {
    if (!seen.insert(d.operation_id()).second) {
      return journal_refusal(journal_invalid_operation, "operation id repeated in the batch");
    }
    auto match = verify_one(store, root, c.plan_id, d);
    if (!match) return std::unexpected(std::move(match.error()));
    if (!*match) continue;
    if (!**match) return journal_refusal(journal_fingerprint_mismatch, "stored task is another operation");
    if (summary.replayed == std::numeric_limits<std::uint64_t>::max()) {
      return journal_refusal(journal_invalid_operation, "replayed count overflows");
    }
    ++summary.replayed;
  }
  auto dependencies = check_batch_dependencies(store, root, c.definitions, std::optional<std::string_view>(c.plan_id));
  if (!dependencies) return std::unexpected(std::move(dependencies.error()));
  return JournalCommandResult{summary};
}

CommandAnswer validate_projection(StateStore& store, const RootKey& root, const journal_command::ValidatePlanProjection& c) {
  auto table = plan_task_table(store, root, c.plan_id);
  if (!table) return std::unexpected(std::move(table.error()));
  struct Check {
    std::string_view statement;
    std::string_view refusal;
    const char* detail;
  };
  const Check checks[] = {
      {invalid_payload_sql, journal_invalid_stored_data, "a plan task payload is not JSON"},
      {shared_key_sql, journal_fingerprint_mismatch, "two plan tasks share an idempotency key"},
      {dangling_edge_sql, journal_unknown_dependency, "a plan task depends on an unknown operation"},
      {cycle_sql, journal_dependency_cycle, "the plan's dependencies make a cycle"},
  };
  for (const Check& check : checks) {
    auto found = ask(store, over_table(check.statement, *table), root);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return journal_refusal(check.refusal, check.detail);
  }
  auto graph = check_dependency_graph(store, root);
  if (!graph) return std::unexpected(std::move(graph.error()));
  return empty_summary();
}

CommandAnswer link_remote_apply(StateStore& store, const RootKey& root,
                         const journal_command::LinkRemoteApplyDependencies& c) {
  auto table = plan_task_table(store, root, c.plan_id);
  if (!table) return std::unexpected(std::move(table.error()));
  auto linked = store.connection().execute(over_table(link_edges_sql, *table), {root.view()});
  if (!linked) return journal_failure(stage_write_dependency, linked.error());
  auto graph = check_dependency_graph(store, root);
  if (!graph) return std::unexpected(std::move(graph.error()));
  return empty_summary();
}

// A business child of a local conflict retirement moves only through its
// retirement.
std::expected<void, StoreError> refuse_business_child(StateStore& store, const RootKey& root, const OperationId& op) {
  auto child = is_business_child_operation(store, root.view(), op.view());
  if (!child) return journal_refusal(journal_invalid_stored_data, child.error().describe());
  if (*child) return journal_refusal(journal_invalid_transition, "a business child of a conflict retirement");
  return {};
}

CommandAnswer start_attempt(StateStore& store, const RootKey& root, const journal_command::StartAttempt& c) {
  auto local_plan = is_local_plan_intent(store, root, c.operation_id);
  if (!local_plan) return std::unexpected(std::move(local_plan.error()));
  if (*local_plan) return journal_refusal(journal_invalid_transition, "a local plan is not started as an attempt");
  auto child = refuse_business_child(store, root, c.operation_id);
  if (!child) return std::unexpected(std::move(child.error()));
  auto started = start_running_attempt(store, root, c.operation_id, c.expected_lease_generation, c.started_unix_ms,
                                       std::nullopt);
  if (!started) return std::unexpected(std::move(started.error()));
  return JournalCommandResult{AttemptStarted{}};
}

CommandAnswer commit_outcome(StateStore& store, const RootKey& root, const journal_command::CommitOutcome& c) {
  auto child = refuse_business_child(store, root, c.operation_id);
  if (!child) return std::unexpected(std::move(child.error()));
  auto answer = record_attempt_outcome(store, root, c.operation_id, c.outcome);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return JournalCommandResult{*answer};
}

CommandAnswer disable_capability(StateStore& store, const RootKey& root, const journal_command::DisableCapability& c) {
  const std::vector<OperationIntent> intents = capability_intents(c.capability);
  if (intents.empty()) return JournalCommandResult{AttemptsChanged{0}};
  std::string statement(disable_capability_prefix);
  std::vector<sql::Param> params = {root.view(), root.view()};
  for (std::size_t i = 0; i < intents.size(); ++i) {
    statement += (i == 0 ? "?" : ",?") + std::to_string(i + 3);
    params.emplace_back(word(intents[i]));
  }
  statement += "))";
  auto changed = store.connection().execute(statement, params);
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  return JournalCommandResult{AttemptsChanged{*changed}};
}

CommandAnswer cancel_lost_callback(StateStore& store, const RootKey& root, const journal_command::CancelLostCallback& c) {
  if (c.finished_unix_ms < 0) return journal_refusal(journal_invalid_operation, "negative finish time");
  auto changed =
      store.connection().execute(cancel_lost_callback_sql, {c.finished_unix_ms, root.view(), c.operation_id.view()});
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  return JournalCommandResult{AttemptsChanged{*changed}};
}

CommandAnswer run_command(StateStore& store, const RootKey& root, const JournalCommand& command) {
  namespace jc = journal_command;
  if (const auto* c = std::get_if<jc::InsertOperations>(&command)) {
    return insert(store, root, c->plan_id, c->definitions, PlanScope::operations_only);
  }
  if (const auto* c = std::get_if<jc::InsertPlannedOperations>(&command)) {
    return insert(store, root, c->plan_id, c->definitions, PlanScope::plan_tasks);
  }
  if (const auto* c = std::get_if<jc::VerifyPlannedOperations>(&command)) return verify_planned(store, root, *c);
  if (const auto* c = std::get_if<jc::ValidatePlanProjection>(&command)) return validate_projection(store, root, *c);
  if (const auto* c = std::get_if<jc::LinkRemoteApplyDependencies>(&command)) {
    return link_remote_apply(store, root, *c);
  }
  if (const auto* c = std::get_if<jc::ReleaseOperation>(&command)) {
    auto released = release_operation_if_ready(store, root, c->operation_id);
    if (!released) return std::unexpected(std::move(released.error()));
    return JournalCommandResult{OperationReleased{}};
  }
  if (const auto* c = std::get_if<jc::StartAttempt>(&command)) return start_attempt(store, root, *c);
  if (const auto* c = std::get_if<jc::CommitOutcome>(&command)) return commit_outcome(store, root, *c);
  if (const auto* c = std::get_if<jc::DisableCapability>(&command)) return disable_capability(store, root, *c);
  return cancel_lost_callback(store, root, std::get<jc::CancelLostCallback>(command));
}

}  // namespace

std::vector<OperationIntent> capability_intents(std::uint8_t capability) {
  using I = OperationIntent;
  switch (capability) {
    case 1: return {I::create_placeholder};
    case 2: return {I::hydrate_range};
    case 3: return {I::refresh_resident_content, I::apply_remote_placement, I::apply_remote_tombstone};
    case 6: return {I::upload_content};
    case 7: return {I::create_remote_folder, I::rename_remote_item, I::move_remote_item, I::delete_remote_item};
    case 8: return {I::rename_remote_item, I::move_remote_item};
    case 10: return {I::create_remote_folder, I::upload_content};
    case 12: return {I::delete_remote_item};
    case 14: return {I::upload_content};
    default: return {};
  }
}

std::expected<JournalCommandResult, StoreError> apply_journal_command(StateStore& store, const RootKey& root_key,
                                                                      JournalCommand command) {
  return journal_transaction(store, [&] { return run_command(store, root_key, command); });
}

}  // namespace velmora::core
