#include "store/operation_tasks/plan_supersession.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/statement_outcome.h"
#include "store/operation_tasks/directory_delete_cancel_checks.h"
#include "store/operation_tasks/local_mutation_plan_read.h"
#include "store/operation_tasks/statement_wrappers.h"
#include "store/reservations/supersession_handoff.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

namespace {

constexpr std::size_t max_events = 512;
constexpr std::int64_t dependency_read_limit = 129;

// Cancelled by the supersession before it ever ran or left a trace.
constexpr std::string_view cancelled_unrun_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=?2 AND attempt.attempt_number=0 AND attempt.state='cancelled' "
    "AND attempt.failure_category='local_mutation_superseded' AND attempt.lease_generation IS NULL "
    "AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL AND attempt.retry_count=0 "
    "AND attempt.checkpoint_revision=0) "
    "AND (SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2)=1 "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts WHERE root_key=?1 AND operation_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2)";

constexpr std::string_view superseding_plans_sql =
    "SELECT operation_id,source_event_ids,payload FROM operation_tasks WHERE root_key=?1 "
    "AND intent='reconcile_local_observation' "
    "AND json_extract(payload,'$.payload.LocalMutationPlanV1.supersession.source_operation_id')=?2 "
    "ORDER BY operation_id LIMIT 2";

struct SupersedingRow {
  std::string operation_id;
  std::string source_event_ids;
  std::string payload;
};

sql::Result<SupersedingRow> map_superseding(const sql::Row& row) {
  SupersedingRow r;
  return sql::RowColumns(row)(r.operation_id)(r.source_event_ids)(r.payload).finish(std::move(r));
}

std::unexpected<StoreError> migration_error(StoreErrorKind kind, std::string detail) {
  StoreError e = StoreError::db(StoreOperation::migration, kind);
  e.detail = std::move(detail);
  return std::unexpected(std::move(e));
}

std::unexpected<StoreError> undecodable(std::string detail) {
  return migration_error(StoreErrorKind::incompatible_schema, std::move(detail));
}

std::unexpected<StoreError> failed_read(const sql::DatabaseError& e) {
  return std::unexpected(store_db_failure(StoreOperation::migration, e));
}

// 1 to 512 ids, each 1 to 1024 bytes, none twice.
bool sound_event_list(const std::vector<std::string>& events) {
  if (events.empty() || events.size() > max_events) return false;
  if (!std::all_of(events.begin(), events.end(), [](const std::string& e) { return is_sized_text(e); })) return false;
  return std::set<std::string>(events.begin(), events.end()).size() == events.size();
}

std::expected<std::vector<std::string>, StoreError> dependencies_of(StateStore& store, const RootKey& root_key,
                                                                    std::string_view operation_id) {
  auto rows = list_operation_dependencies(store.connection(), root_key, operation_id, dependency_read_limit);
  if (!rows) return failed_read(rows.error());
  return std::move(*rows);
}

bool contains(std::span<const std::string> list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

bool same_object_and_lane(const EncodedPayload& a, const EncodedPayload& b) {
  return a.local_object_id == b.local_object_id && a.identity_generation == b.identity_generation && a.lane == b.lane;
}

std::expected<std::int64_t, StoreError> signed_generation(std::uint64_t g) {
  if (!sql::fits_integer(g)) return undecodable("authority generation beyond 64 signed bits");
  return static_cast<std::int64_t>(g);
}

// The superseding plan as stored: its decoded plan when it is a valid local
// mutation plan, none when it is another payload or breaks the plan rules.
std::expected<std::optional<EncodedPayload>, StoreError> superseding_plan_of(const std::string& payload) {
  auto envelope = json::read<TaskEnvelope>(payload);
  if (!envelope) {
    const json::Error& e = envelope.error();
    if (e.kind == json::ErrorKind::custom && e.message == invalid_plan_message) return std::optional<EncodedPayload>{};
    return undecodable(e.describe());
  }
  auto* plan = std::get_if<EncodedPayload>(&envelope->payload);
  if (plan == nullptr) return std::optional<EncodedPayload>{};
  return std::optional<EncodedPayload>(std::move(*plan));
}

}  // namespace

std::expected<bool, StoreError> check_plan_supersession_source(StateStore& store, const RootKey& root_key,
                                                               const OperationId& operation_id,
                                                               const EncodedPayload& plan,
                                                               std::span<const std::string> dependencies) {
  if (!plan.supersession) return true;
  const std::string& source = plan.supersession->source_operation_id;
  if (!is_sized_text(source) || source == operation_id.view() || !plan.source_authority_generation) return false;
  auto source_id = OperationId::from(source);
  if (!source_id) return false;

  auto stored = read_local_mutation_plan(store.connection(), root_key, *source_id, StoreOperation::migration);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (stored->kind == StoredPlanKind::no_task) return false;
  auto events = json::read<std::vector<std::string>>(stored->source_event_ids);
  if (!events) return undecodable("superseded plan's event list: " + events.error().describe());
  if (!sound_event_list(*events)) return false;
  if (stored->kind == StoredPlanKind::undecodable) return undecodable("superseded plan's payload does not decode");
  if (stored->kind != StoredPlanKind::plan) return false;
  const EncodedPayload& superseded = *stored->plan;
  if (superseded.source_authority_generation != plan.source_authority_generation ||
      !same_object_and_lane(superseded, plan) || superseded.terminal_sequence >= plan.first_sequence) {
    return false;
  }

  auto superseding = superseding_plan_count(store.connection(), root_key, source);
  if (!superseding) return failed_read(superseding.error());
  if (*superseding != 1) return false;
  auto source_dependencies = dependencies_of(store, root_key, source);
  if (!source_dependencies) return std::unexpected(std::move(source_dependencies.error()));
  if (!std::equal(source_dependencies->begin(), source_dependencies->end(), dependencies.begin(),
                  dependencies.end()) ||
      contains(dependencies, source)) {
    return false;
  }

  if (const auto& mutation = plan.supersession->mutation_operation_id) {
    auto generation = signed_generation(*plan.source_authority_generation);
    if (!generation) return std::unexpected(std::move(generation.error()));
    return supersession_handoff_untouched(store, root_key, source, *mutation, *generation);
  }
  if (superseded.draft_intent == LocalMutationKind::create_folder &&
      std::holds_alternative<UnlinkedLane>(superseded.lane)) {
    auto cancelled = check_directory_delete_cancelled_source(store.connection(), root_key, *source_id, superseded);
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    if (*cancelled) return true;
  }
  return check_superseding_plan(store, root_key, source, superseded, *events, dependencies);
}

std::expected<bool, StoreError> check_superseding_plan(StateStore& store, const RootKey& root_key,
                                                       std::string_view superseded_operation_id,
                                                       const EncodedPayload& superseded,
                                                       std::span<const std::string> superseded_events,
                                                       std::span<const std::string> dependencies) {
  if (!superseded.source_authority_generation) return false;
  auto generation = signed_generation(*superseded.source_authority_generation);
  if (!generation) return std::unexpected(std::move(generation.error()));

  auto unrun = row_presence_result(
      StoreOperation::migration,
      store.connection().query_single_row(cancelled_unrun_sql, {root_key.view(), superseded_operation_id},
                                          [](const sql::Row& r) { return r.boolean(0); }, sql::Caching::uncached));
  if (!unrun) return std::unexpected(std::move(unrun.error()));
  if (!*unrun) return false;

  auto rows = store.connection().query_rows(superseding_plans_sql, {root_key.view(), superseded_operation_id},
                                            map_superseding, sql::Caching::uncached);
  if (!rows) return failed_read(rows.error());
  if (rows->size() != 1 || rows->front().operation_id == superseded_operation_id) return false;
  const SupersedingRow& row = rows->front();

  auto events = json::read<std::vector<std::string>>(row.source_event_ids);
  if (!events) return undecodable("superseding plan's event list: " + events.error().describe());
  auto read = superseding_plan_of(row.payload);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return false;
  const EncodedPayload& plan = **read;
  if (!plan.supersession || plan.supersession->source_operation_id != superseded_operation_id ||
      plan.source_authority_generation != superseded.source_authority_generation ||
      !same_object_and_lane(plan, superseded) || superseded.terminal_sequence >= plan.first_sequence) {
    return false;
  }
  if (!sound_event_list(*events) ||
      std::any_of(events->begin(), events->end(),
                  [&](const std::string& e) { return contains(superseded_events, e); })) {
    return false;
  }
  auto plan_dependencies = dependencies_of(store, root_key, row.operation_id);
  if (!plan_dependencies) return std::unexpected(std::move(plan_dependencies.error()));
  if (!std::equal(plan_dependencies->begin(), plan_dependencies->end(), dependencies.begin(), dependencies.end()) ||
      contains(*plan_dependencies, superseded_operation_id)) {
    return false;
  }

  auto first = min_listed_event_sequence(store.connection(), root_key, json::write(*events));
  if (!first) {
    if (first.error().sqlite_code()) return failed_read(first.error());
    return false;  // none of the events is in the journal
  }
  return *first >= 0 && static_cast<std::uint64_t>(*first) == plan.first_sequence;
}

}  // namespace velmora::core
