#include "store/echo/plan_handoff.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "model/digest.h"
#include "model/json/codec.h"
#include "model/operation/definition.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_release.h"
#include "store/operation_store/thread_diagnostics.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/echo/echo_lookups.h"
#include "store/echo/handoff_dependencies.h"
#include "store/echo/superseded_upload_chain.h"
#include "store/echo/upload_pre_storage_retries.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

namespace {

constexpr std::string_view mutation_id_tag = "sync-client/l7/namespace-materialization/v1";
static_assert(mutation_id_tag.size() == 43);

// Older echoes examined one by one; with more, only the EXISTS below decides.
constexpr std::int64_t older_echoes_examined = 16;

constexpr std::string_view recorded_handoff_sql =
    "SELECT authority_generation,mutation_operation_id FROM mutation_echo_handoffs "
    "WHERE root_key=?1 AND source_operation_id=?2";
constexpr std::string_view handoff_task_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND intent=?3 "
    "AND executor_family='mutation' AND idempotency_key=?2 "
    "AND json_extract(payload,'$.payload.MutationEchoHandoffV1.source_operation_id')=?4)";
constexpr std::string_view older_echoes_sql =
    "SELECT operation_id FROM mutation_echo_expectations WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence<?3 AND echo_state<>'echoed' ORDER BY sequence LIMIT ?4";
constexpr std::string_view insert_handoff_sql =
    "INSERT INTO mutation_echo_handoffs(root_key,authority_generation,source_operation_id,mutation_operation_id,"
    "created_unix_ms) VALUES (?1,?2,?3,?4,0)";
constexpr std::string_view complete_plan_attempt_sql =
    "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=0,failure_category=NULL "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=0 AND lease_generation IS NULL "
    "AND state IN ('pending','runnable')";

// An older echo of the object, before the plan's first sequence, that is
// neither echoed, undone, excluded (?5) nor the cancelled hand-off this
// plan's supersession names.
const std::string& older_echo_unresolved_sql() {
  static const std::string text =
      "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS older WHERE older.root_key=?1 "
      "AND older.local_object_id=?2 AND older.operation_id<>?3 AND older.sequence<?4 "
      "AND older.echo_state<>'echoed' AND NOT (" + namespace_undo_completed_condition("older") + ") "
      "AND older.operation_id NOT IN (SELECT value FROM json_each(?5)) "
      "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS plan JOIN mutation_echo_handoffs AS handoff "
      "ON handoff.root_key=older.root_key AND handoff.source_operation_id=older.operation_id "
      "JOIN operation_attempts AS cancelled ON cancelled.root_key=handoff.root_key "
      "AND cancelled.operation_id=handoff.mutation_operation_id AND cancelled.attempt_number=0 "
      "WHERE plan.root_key=?1 AND plan.operation_id=?3 "
      "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.supersession.source_operation_id')"
      "=older.operation_id "
      "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.supersession.mutation_operation_id')"
      "=handoff.mutation_operation_id "
      "AND cancelled.state='cancelled' AND cancelled.failure_category='local_mutation_superseded' "
      "AND cancelled.lease_generation IS NULL AND cancelled.started_unix_ms IS NULL "
      "AND cancelled.finished_unix_ms IS NULL AND cancelled.retry_count=0 AND cancelled.checkpoint_revision=0 "
      "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS later WHERE later.root_key=cancelled.root_key "
      "AND later.operation_id=cancelled.operation_id AND later.attempt_number>0) "
      "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS receipt WHERE receipt.root_key=cancelled.root_key "
      "AND receipt.operation_id=cancelled.operation_id)))";
  return text;
}

struct Target {
  OperationIntent intent = OperationIntent::create_remote_folder;
  std::string affected_identity;
  std::optional<std::uint64_t> expected_revision;
};

// The mutation a kind is carried out by, and the identity it affects.
std::optional<Target> handed_off_target(const EchoExpectationValues& echo) {
  const auto& kind = echo.mutation_kind;
  if (kind == "folder_create") {
    if (!echo.parent_item_id || !is_sized_text(*echo.parent_item_id)) return std::nullopt;
    return Target{OperationIntent::create_remote_folder, *echo.parent_item_id, std::nullopt};
  }
  OperationIntent intent;
  if (kind == "rename") {
    intent = OperationIntent::rename_remote_item;
  } else if (kind == "move") {
    intent = OperationIntent::move_remote_item;
  } else if (kind == "delete") {
    intent = OperationIntent::delete_remote_item;
  } else {
    return std::nullopt;
  }
  if (!echo.item_id || !is_sized_text(*echo.item_id) || !echo.revision || *echo.revision < 0) return std::nullopt;
  // Revision 0 names an item the service has not numbered yet; only a real
  // item kind may stand there.
  if (*echo.revision == 0 && echo.item_kind != "file" && echo.item_kind != "folder") return std::nullopt;
  return Target{intent, *echo.item_id, static_cast<std::uint64_t>(*echo.revision)};
}

struct RecordedHandoff {
  std::int64_t authority_generation = 0;
  std::string mutation_operation_id;
};

sql::Result<RecordedHandoff> read_recorded_handoff(const sql::Row& row) {
  RecordedHandoff h;
  return sql::RowColumns(row)(h.authority_generation)(h.mutation_operation_id).finish(std::move(h));
}

sql::Result<std::string> read_text(const sql::Row& row) { return row.text(0); }

class Handoff {
 public:
  Handoff(StateStore& store, const RootKey& root_key, const OperationId& plan_id, std::int64_t generation,
          const EncodedPayload& plan, std::span<const std::string> events, const EchoExpectationValues& echo)
      : store_(store), conn_(store.connection()), root_(root_key), plan_id_(plan_id), generation_(generation),
        plan_(plan), events_(events), echo_(echo) {}

  std::expected<std::string, DispatchFailure> run() {
    auto target = handed_off_target(echo_);
    if (!target) return std::unexpected(DispatchFailure::not_ready);
    const std::string mutation_id =
        namespace_mutation_operation_id(root_.view(), plan_id_.view(), echo_, plan_.source_facts_digest);

    auto recorded = sql::optional_row(conn_.query_single_row(recorded_handoff_sql, {root_.view(), plan_id_.view()},
                                                             read_recorded_handoff, sql::Caching::uncached));
    if (!recorded) return std::unexpected(DispatchFailure::store);
    if (*recorded) return verify_replay(**recorded, mutation_id, target->intent);

    auto plan_generation = plan_task_generation();
    if (!plan_generation) return std::unexpected(plan_generation.error());
    auto dependencies = operation_dependencies_satisfied(store_, root_, plan_id_);
    if (!dependencies) return std::unexpected(dependencies.error());
    auto older = older_echo_unresolved();
    if (!older) return std::unexpected(older.error());
    if (*older) {
      set_thread_decision_reason("namespace_older_echo_unresolved");
      return std::unexpected(DispatchFailure::not_ready);
    }
    // The mutation waits on what its plan's dependencies really finished by;
    // the send-time check compares the two lists sorted.
    std::sort(dependencies->begin(), dependencies->end());
    auto written = write(mutation_id, *target, *plan_generation, std::move(*dependencies));
    if (!written) return std::unexpected(written.error());
    return mutation_id;
  }

 private:
  std::expected<std::string, DispatchFailure> verify_replay(const RecordedHandoff& recorded,
                                                            const std::string& mutation_id, OperationIntent intent) {
    if (recorded.authority_generation != generation_ || recorded.mutation_operation_id != mutation_id) {
      return std::unexpected(DispatchFailure::replay_mismatch);
    }
    auto exists = handoff_mutation_task_exists(store_, root_, mutation_id, word(intent), plan_id_.view());
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected(DispatchFailure::replay_mismatch);
    return mutation_id;
  }

  std::expected<std::uint64_t, DispatchFailure> plan_task_generation() {
    auto row = conn_.query_single_row(operation_read_sql::generation_priority, {root_.view(), plan_id_.view()},
                                      &read_task_generation_priority, sql::Caching::uncached);
    if (!row) return std::unexpected(DispatchFailure::store);
    if (row->generation < 1 || row->priority != word(OperationLane::p4_background)) {
      return std::unexpected(DispatchFailure::not_ready);
    }
    return static_cast<std::uint64_t>(row->generation);
  }

  // Older echoes whose upload provably lost its source before storage and
  // was superseded are excluded; past 16 none is examined one by one.
  std::expected<std::string, DispatchFailure> excluded_older_echoes() {
    auto older = conn_.query_rows(older_echoes_sql,
                                  {root_.view(), plan_.local_object_id.bytes(), plan_.first_sequence,
                                   older_echoes_examined + 1},
                                  read_text, sql::Caching::uncached);
    if (!older) return std::unexpected(DispatchFailure::store);
    std::vector<std::string> excluded;
    if (static_cast<std::int64_t>(older->size()) <= older_echoes_examined) {
      for (const std::string& id : *older) {
        auto superseded = classify_upload_pre_storage_retries(conn_, root_.view(), id, PreStorageTail::superseded);
        if (!superseded) return std::unexpected(DispatchFailure::store);
        if (!*superseded) continue;
        auto confirmed = resolve_superseded_upload_chain(store_, root_, id);
        if (!confirmed) return std::unexpected(DispatchFailure::store);
        if (*confirmed) excluded.push_back(id);
      }
    }
    return json::write(excluded);
  }

  std::expected<bool, DispatchFailure> older_echo_unresolved() {
    auto excluded = excluded_older_echoes();
    if (!excluded) return std::unexpected(excluded.error());
    auto found = conn_.query_i64(older_echo_unresolved_sql(),
                                 {root_.view(), plan_.local_object_id.bytes(), plan_id_.view(),
                                  plan_.first_sequence, *excluded},
                                 sql::Caching::uncached);
    if (!found) return std::unexpected(DispatchFailure::store);
    return *found != 0;
  }

  std::expected<void, DispatchFailure> write(const std::string& mutation_id, const Target& target,
                                             std::uint64_t plan_generation, std::vector<std::string> dependencies) {
    OperationDefinitionParts parts;
    parts.operation_id = mutation_id;
    parts.source_event_ids.assign(events_.begin(), events_.end());
    parts.affected_identities = {target.affected_identity};
    parts.expected_revision = target.expected_revision;
    parts.preconditions = {"namespace mutation awaits authoritative echo"};
    parts.intent = target.intent;
    parts.payload = OperationPayload(MutationEchoHandoffV1{1, std::string(plan_id_.view())});
    parts.dependencies = std::move(dependencies);
    parts.priority = OperationLane::p3_user_mutation;
    parts.generation = plan_generation;
    parts.idempotency_key = mutation_id;
    parts.stated_family = ExecutorFamily::mutation;
    auto definition = build_operation_definition(std::move(parts));
    if (!definition) return std::unexpected(DispatchFailure::store);
    std::array<OperationDefinition, 1> batch{std::move(*definition)};
    auto inserted = insert_operation_task(store_, root_, mutation_id, batch);
    if (!inserted) return std::unexpected(DispatchFailure::store);

    auto handoff = conn_.execute(insert_handoff_sql, {root_.view(), generation_, plan_id_.view(), mutation_id},
                                 sql::Caching::uncached);
    if (!handoff) return std::unexpected(DispatchFailure::store);
    auto completed = conn_.execute(complete_plan_attempt_sql, {root_.view(), plan_id_.view()}, sql::Caching::uncached);
    if (!completed) return std::unexpected(DispatchFailure::store);
    if (*completed != 1) return std::unexpected(DispatchFailure::not_ready);

    auto mutation = OperationId::from(mutation_id);
    if (!mutation) return std::unexpected(DispatchFailure::store);
    if (!release_operation_if_ready(store_, root_, *mutation)) return std::unexpected(DispatchFailure::store);
    return {};
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const OperationId& plan_id_;
  std::int64_t generation_;
  const EncodedPayload& plan_;
  std::span<const std::string> events_;
  const EchoExpectationValues& echo_;
};

}  // namespace

std::string namespace_mutation_operation_id(std::string_view root_key, std::string_view plan_operation_id,
                                            const EchoExpectationValues& echo, const Digest32& source_facts_digest) {
  auto optional_text = [](const std::optional<std::string>& text) -> std::optional<std::span<const std::uint8_t>> {
    if (!text) return std::nullopt;
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  };
  Sha256Writer w;
  w.tag(mutation_id_tag).zero();
  w.text(root_key).text(plan_operation_id).text(echo.mutation_kind);
  w.optional_framed_be(optional_text(echo.item_id))
      .optional_framed_be(optional_text(echo.parent_item_id))
      .optional_framed_be(optional_text(echo.placement));
  w.i64_be(echo.revision.value_or(0));
  w.bytes(source_facts_digest);
  return hex_lower(w.finish());
}

std::expected<std::string, DispatchFailure> hand_off_local_mutation_plan(
    StateStore& store, const RootKey& root_key, const OperationId& plan_operation_id,
    std::int64_t active_authority_generation, const EncodedPayload& plan,
    std::span<const std::string> source_event_ids, const EchoExpectationValues& echo) {
  return Handoff(store, root_key, plan_operation_id, active_authority_generation, plan, source_event_ids, echo).run();
}

std::expected<bool, DispatchFailure> handoff_mutation_task_exists(StateStore& store, const RootKey& root_key,
                                                                  std::string_view mutation_operation_id,
                                                                  std::string_view intent,
                                                                  std::string_view plan_operation_id) {
  auto found = store.connection().query_i64(
      handoff_task_sql, {root_key.view(), mutation_operation_id, intent, plan_operation_id}, sql::Caching::uncached);
  if (!found) return std::unexpected(DispatchFailure::store);
  return *found != 0;
}

}  // namespace velmora::core
