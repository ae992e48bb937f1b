#include "store/operation_store/journal_insert.h"

#include <algorithm>
#include <map>
#include <set>

#include "model/json/codec.h"
#include "model/operation/fingerprint.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_repeat.h"
#include "store/operation_store/journal_task.h"
#include "store/operation_store/journal_upload_companions.h"
#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view root_exists_sql = "SELECT EXISTS(SELECT 1 FROM sync_roots WHERE root_key=?1)";

constexpr std::string_view task_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2)";

constexpr std::string_view plan_kind_sql = "SELECT plan_kind FROM task_plans WHERE root_key=?1 AND plan_id=?2";

// The plan's task table is chosen by its kind and put into the text; the
// values are bound.
constexpr std::string_view plan_task_in_tasks_sql =
    "SELECT EXISTS(SELECT 1 FROM tasks WHERE root_key=?1 AND task_id=?2 AND intent<>'create_placeholder')";
constexpr std::string_view plan_task_in_final_sql =
    "SELECT EXISTS(SELECT 1 FROM final_plan_tasks WHERE root_key=?1 AND task_id=?2 "
    "AND intent<>'create_placeholder')";

constexpr std::string_view next_created_order_sql =
    "SELECT COALESCE(MAX(created_order), -1) + 1 FROM operation_tasks WHERE root_key=?1";

constexpr std::string_view final_projection_plan_sql =
    "SELECT EXISTS(SELECT 1 FROM task_plans WHERE root_key=?1 AND plan_id=?2 AND plan_kind='final_projection')";

constexpr std::string_view insert_task_sql =
    "INSERT INTO operation_tasks (root_key, operation_id, plan_id, generation, intent, executor_family, priority, "
    "source_event_ids, affected_identities, expected_revision, preconditions, payload, idempotency_key, "
    "created_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

constexpr std::string_view insert_first_attempt_sql =
    "INSERT INTO operation_attempts (root_key, operation_id, attempt_number, state, retry_count, "
    "checkpoint_revision) VALUES (?1, ?2, 0, ?3, 0, 0)";

constexpr std::string_view insert_dependency_sql =
    "INSERT INTO operation_dependencies (root_key, operation_id, depends_on_operation_id) VALUES (?1, ?2, ?3)";

constexpr std::string_view malformed_edges_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_dependencies AS d WHERE d.root_key=?1 AND (d.operation_id='' "
    "OR d.depends_on_operation_id='' OR d.operation_id=d.depends_on_operation_id "
    "OR NOT EXISTS(SELECT 1 FROM operation_tasks AS t WHERE t.root_key=d.root_key AND t.operation_id=d.operation_id) "
    "OR NOT EXISTS(SELECT 1 FROM operation_tasks AS t WHERE t.root_key=d.root_key "
    "AND t.operation_id=d.depends_on_operation_id)))";

// UNION (not UNION ALL) stops the walk at pairs already reached, so a cycle
// ends it too.
constexpr std::string_view reachable_self_sql =
    "WITH RECURSIVE reach(start, node) AS (SELECT operation_id, depends_on_operation_id FROM operation_dependencies "
    "WHERE root_key=?1 UNION SELECT reach.start, d.depends_on_operation_id FROM reach "
    "JOIN operation_dependencies AS d ON d.root_key=?1 AND d.operation_id=reach.node) "
    "SELECT EXISTS(SELECT 1 FROM reach WHERE start=node)";

// A dependency outside the batch: a stored task of the root, or with a plan
// id a task of the plan that is not a placeholder creation.
std::expected<void, StoreError> check_external_dependency(StateStore& store, const RootKey& root,
                                                          const std::string& dependency,
                                                          std::optional<std::string_view> plan_id) {
  auto stored = journal_ask(store.connection(), task_exists_sql, {root.view(), dependency});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return {};
  if (plan_id) {
    auto kind = sql::optional_row(store.connection().query_single_row(
        plan_kind_sql, {root.view(), *plan_id}, [](const sql::Row& r) { return r.text(0); }));
    if (!kind) return journal_failure(stage_read, kind.error());
    std::string_view statement;
    if (*kind && (**kind == "materialized" || **kind == "final_projection")) {
      statement = plan_task_in_tasks_sql;
    } else if (*kind && **kind == "bounded_final_projection") {
      statement = plan_task_in_final_sql;
    } else {
      return journal_refusal(journal_invalid_operation, "plan of the batch is unknown");
    }
    auto planned = journal_ask(store.connection(), statement, {root.view(), dependency});
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (*planned) return {};
  }
  return journal_refusal(journal_unknown_dependency, dependency);
}

struct TaskColumns {
  std::string sources;
  std::string affected;
  std::string preconditions;
  std::string payload;
};

TaskColumns columns_of(const OperationDefinition& d) {
  return TaskColumns{json::write(d.source_event_ids()), json::write(d.affected_identities()),
                     json::write(d.preconditions()), encode_payload_envelope(d.payload(), d.guards(), d.durability())};
}

bool placeholder_creation_task(const OperationDefinition& d) {
  const auto* metadata = std::get_if<MetadataPayload>(&d.payload());
  return d.intent() == OperationIntent::create_placeholder && metadata != nullptr &&
         metadata->task.create_placeholder() != nullptr;
}

class Insert {
 public:
  Insert(StateStore& store, const RootKey& root, std::string_view plan_id,
         std::span<const OperationDefinition> definitions, PlanScope scope)
      : store_(store), conn_(store.connection()), root_(root), plan_id_(plan_id), definitions_(definitions),
        plan_scoped_(scope == PlanScope::plan_tasks) {}

  std::expected<InsertOutcome, StoreError> run() {
    // Outside a transaction each statement would commit alone, and a failure
    // could leave a task without its attempt.
    if (!conn_.in_transaction()) return journal_refusal(journal_invalid_operation, "journal insert needs a transaction");
    auto checked = check_batch();
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto next = conn_.query_i64(next_created_order_sql, {root_.view()});
    if (!next) return journal_failure(stage_read, next.error());
    next_order_ = *next;
    std::vector<const OperationDefinition*> written;
    for (const OperationDefinition& d : definitions_) {
      auto step = one(d);
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step) written.push_back(&d);
    }
    for (const OperationDefinition* d : written) {
      auto edges = write_dependencies(*d);
      if (!edges) return std::unexpected(std::move(edges.error()));
    }
    return outcome_;
  }

 private:
  std::expected<void, StoreError> check_batch() {
    if (!is_bounded_identifier(plan_id_)) return journal_refusal(journal_invalid_operation, "invalid plan id");
    if (definitions_.size() > max_insert_batch) {
      return journal_refusal(journal_invalid_operation, "batch above 512 definitions");
    }
    std::set<std::string_view> seen;
    for (const OperationDefinition& d : definitions_) {
      auto limits = validate_operation_definition_limits(d.operation_id(), d.idempotency_key(), d.source_event_ids(),
                                                         d.affected_identities(), d.preconditions(), d.payload(),
                                                         d.guards(), d.dependencies());
      if (!limits) return journal_refusal(journal_invalid_operation, std::string(word(limits.error())));
      if (!seen.insert(d.operation_id()).second) {
        return journal_refusal(journal_invalid_operation, "operation id repeated in the batch");
      }
    }
    return check_batch_dependencies(store_, root_, definitions_,
                                    plan_scoped_ ? std::optional<std::string_view>(plan_id_) : std::nullopt);
  }

  // Whether the definition was written (false: a repetition or skipped).
  std::expected<bool, StoreError> one(const OperationDefinition& d) {
    const Digest32 fingerprint = definition_fingerprint(d);
    auto operation_id = OperationId::from(d.operation_id());
    if (!operation_id) return journal_refusal(journal_invalid_operation, "invalid operation id");
    auto stored = find_stored_operation(store_, root_, *operation_id, d.idempotency_key());
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) {
      auto repeats = definition_repeats_stored_task(store_, root_, plan_id_, plan_scoped_, **stored, d, fingerprint);
      if (!repeats) return std::unexpected(std::move(repeats.error()));
      if (!*repeats) return journal_refusal(journal_fingerprint_mismatch, "stored task is another operation");
      ++outcome_.replayed;
      if (definitions_.size() == 1) outcome_.operation_id = (*stored)->operation_id;
      return false;
    }
    if (placeholder_creation_task(d)) {
      // A final projection re-states placeholders the tree already plans;
      // they are never journalled from it.
      auto final_projection = journal_ask(store_.connection(), final_projection_plan_sql, {root_.view(), plan_id_});
      if (!final_projection) return std::unexpected(std::move(final_projection.error()));
      if (*final_projection) return false;
    }
    auto written = write_task(d, *operation_id);
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
  }

  std::expected<void, StoreError> write_task(const OperationDefinition& d, const OperationId& operation_id) {
    const TaskColumns c = columns_of(d);
    if (!sql::fits_integer(d.generation()) || (d.expected_revision() && !sql::fits_integer(*d.expected_revision()))) {
      return journal_refusal(journal_invalid_operation, "generation or expected revision out of range");
    }
    auto task = conn_.execute(insert_task_sql,
                              {root_.view(), d.operation_id(), plan_id_, d.generation(), word(d.intent()),
                               word(d.executor_family()), word(d.priority()), c.sources, c.affected,
                               d.expected_revision(), c.preconditions, c.payload, d.idempotency_key(), next_order_});
    if (!task) return journal_failure(stage_write_definition, task.error());
    // A process-local hydration callback is claimed at once by the process
    // that planned it; everything else waits for its release.
    const bool callback_hydration = d.intent() == OperationIntent::hydrate_range &&
                                    d.durability() == OperationDurability::process_local_callback;
    auto attempt = conn_.execute(insert_first_attempt_sql,
                                 {root_.view(), d.operation_id(),
                                  word(callback_hydration ? AttemptState::runnable : AttemptState::pending)});
    if (!attempt) return journal_failure(stage_write_attempt, attempt.error());
    if (const auto* upload = std::get_if<UploadContentPayloadV1>(&d.payload())) {
      auto companions = write_upload_companions(store_, root_, operation_id, *upload, d.dependencies());
      if (!companions) return companions;
    }
    if (definitions_.size() == 1) outcome_.operation_id = d.operation_id();
    ++outcome_.inserted;
    if (next_order_ == std::numeric_limits<std::int64_t>::max()) {
      return journal_refusal(journal_invalid_operation, "created order exhausted");
    }
    ++next_order_;
    return {};
  }

  std::expected<void, StoreError> write_dependencies(const OperationDefinition& d) {
    for (const std::string& dependency : d.dependencies()) {
      if (plan_scoped_) {
        // A plan task that is not an operation yet leaves no row.
        auto stored = journal_ask(store_.connection(), task_exists_sql, {root_.view(), dependency});
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored) continue;
      }
      auto edge = conn_.execute(insert_dependency_sql, {root_.view(), d.operation_id(), dependency});
      if (!edge) return journal_failure(stage_write_dependency, edge.error());
    }
    return {};
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  std::string_view plan_id_;
  std::span<const OperationDefinition> definitions_;
  bool plan_scoped_;
  std::int64_t next_order_ = 0;
  InsertOutcome outcome_;
};

}  // namespace

std::expected<std::string, StoreError> validate_bounded_identifier(std::string text) {
  if (text.size() > max_identifier_bytes || is_blank(text)) {
    return journal_refusal(journal_invalid_operation, "identifier blank or too long");
  }
  return text;
}

std::expected<std::string, StoreError> bounded_identifier_from_text(std::string_view text) {
  return validate_bounded_identifier(std::string(text));
}

std::expected<RegisteredRoot, StoreError> ensure_root_registered(StateStore& store, RootKey root_key) {
  auto found = journal_ask(store.connection(), root_exists_sql, {root_key.view()});
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return journal_refusal(journal_missing_root, std::string(root_key.view()));
  return RegisteredRoot{std::move(root_key)};
}

std::expected<RegisteredRoot, StoreError> resolve_registered_root_key(StateStore& store, std::string_view root_key) {
  auto key = RootKey::from(root_key);
  if (!key) return journal_refusal(journal_invalid_operation, "invalid root key");
  return ensure_root_registered(store, std::move(*key));
}

std::string encode_payload_envelope(const OperationPayload& payload,
                                    std::span<const RemoteApplyPrecondition> guards,
                                    OperationDurability durability) {
  return json::write(StoredOperationPayloadDocument{payload, {guards.begin(), guards.end()}, durability});
}

std::expected<void, StoreError> check_batch_dependencies(StateStore& store, const RootKey& root_key,
                                                         std::span<const OperationDefinition> definitions,
                                                         std::optional<std::string_view> plan_id) {
  std::map<std::string_view, std::size_t> member;
  for (std::size_t i = 0; i < definitions.size(); ++i) member.emplace(definitions[i].operation_id(), i);
  std::vector<std::vector<std::size_t>> dependents(definitions.size());
  std::vector<std::size_t> waiting(definitions.size(), 0);
  std::set<std::string> external;
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    for (const std::string& dependency : definitions[i].dependencies()) {
      if (dependency == definitions[i].operation_id()) {
        return journal_refusal(journal_dependency_cycle, "operation depends on itself");
      }
      if (auto m = member.find(dependency); m != member.end()) {
        dependents[m->second].push_back(i);
        ++waiting[i];
      } else {
        external.insert(dependency);
      }
    }
  }
  for (const std::string& dependency : external) {  // ascending byte order
    auto checked = check_external_dependency(store, root_key, dependency, plan_id);
    if (!checked) return checked;
  }
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    if (waiting[i] == 0) ready.push_back(i);
  }
  std::size_t ordered = 0;
  while (!ready.empty()) {
    const std::size_t next = ready.back();
    ready.pop_back();
    ++ordered;
    for (std::size_t dependent : dependents[next]) {
      if (--waiting[dependent] == 0) ready.push_back(dependent);
    }
  }
  if (ordered != definitions.size()) return journal_refusal(journal_dependency_cycle, "cycle inside the batch");
  return {};
}

std::expected<InsertOutcome, StoreError> insert_operation_task(StateStore& store, const RootKey& root_key,
                                                               std::string_view plan_id,
                                                               std::span<const OperationDefinition> definitions,
                                                               PlanScope scope) {
  return Insert(store, root_key, plan_id, definitions, scope).run();
}

std::expected<void, StoreError> check_dependency_graph(StateStore& store, const RootKey& root_key) {
  auto malformed = journal_ask(store.connection(), malformed_edges_sql, {root_key.view()}, stage_recovery);
  if (!malformed) return std::unexpected(std::move(malformed.error()));
  if (*malformed) return journal_refusal(journal_invalid_stored_data, "malformed dependency row");
  auto cycle = journal_ask(store.connection(), reachable_self_sql, {root_key.view()}, stage_recovery);
  if (!cycle) return std::unexpected(std::move(cycle.error()));
  if (*cycle) return journal_refusal(journal_invalid_stored_data, "dependency cycle");
  return {};
}

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<StoredOperationPayloadDocument>;

}  // namespace velmora::core
