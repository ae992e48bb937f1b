#include "store/echo/plan_dispatch.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "store/observed_delete_store/unresolved_delete_hold.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/local_objects/local_object_reads.h"
#include "store/observations/journal_reads.h"
#include "store/attempts/task_rows.h"
#include "store/db/row_columns.h"
#include "store/echo/plan_handoff.h"
#include "store/item_runtime/linked_mutation_target.h"
#include "store/item_runtime/reservation_parent.h"
#include "store/observations/local_mutation_reservation.h"
#include "store/operation_tasks/child_upload_hold.h"
#include "store/operation_tasks/dispatch_lookups.h"
#include "store/operation_tasks/replacement_lineage.h"
#include "store/operation_tasks/supersession_chain.h"
#include "store/roots/operation_reads.h"
#include "store/roots/echo_expectation_reads.h"
#include "store/roots/remote_item_statements.h"

namespace velmora::core {

namespace {

using Failure = std::unexpected<DispatchFailure>;
template <class T>
using Step = std::expected<T, DispatchFailure>;

constexpr std::size_t max_source_events = 512;

constexpr std::string_view active_generation_sql =
    "SELECT active_authority_generation FROM root_authority_state WHERE root_key=?1";
constexpr std::string_view existing_client_id_sql =
    "SELECT client_mutation_id FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view recorded_handoff_echo_sql = echo_read_sql::load_handoff_with_echo;
constexpr std::string_view journal_event_sql =
    "SELECT local_object_id,sequence,planned_operation_id,status,kind FROM local_observation_journal "
    "WHERE root_key=?1 AND event_id=?2";
constexpr std::string_view terminal_event_sql = journal_read_sql::planned_entry_for_operation;
constexpr std::string_view platform_key_sql = local_object_read_sql::platform_key;
constexpr std::string_view item_tree_parent_scope_sql = remote_item_sql::tree_item_scope_facts;
constexpr std::string_view item_runtime_base_sql = remote_item_sql::item_revision_base;
constexpr std::string_view stable_snapshot_sql = journal_read_sql::stable_content_snapshot;
constexpr std::string_view stored_expectation_generation_sql =
    "SELECT authority_generation FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view stored_expectation_sql = echo_read_sql::load_echo_expected_facts;
constexpr std::string_view insert_expectation_sql =
    "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
    "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
    "expected_revision,expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
    "created_unix_ms) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,'pending','pending','pending',0)";

// A child of the folder (by its placement's stable parent) whose create was
// handed off and is still in flight, or answered but not yet seen.
constexpr std::string_view child_create_in_flight_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS child JOIN local_observation_journal AS event "
    "ON event.root_key=child.root_key AND event.local_object_id=child.local_object_id "
    "JOIN operation_tasks AS plan ON plan.root_key=event.root_key AND plan.operation_id=event.planned_operation_id "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=plan.root_key "
    "AND handoff.source_operation_id=plan.operation_id "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=handoff.root_key "
    "AND echo.operation_id=handoff.source_operation_id "
    "WHERE child.root_key=?1 AND child.local_object_id<>?2 "
    "AND json_extract(child.current_placement,'$.stable_parent.platform_key')=(SELECT lower(hex(folder.platform_key)) "
    "FROM local_objects AS folder WHERE folder.root_key=?1 AND folder.local_object_id=?2) "
    "AND (child.lifecycle='present' OR (child.lifecycle='missing' AND child.dirty_state='delete_pending' "
    "AND EXISTS(SELECT 1 FROM local_terminal_deletion_facts AS facts WHERE facts.root_key=child.root_key "
    "AND facts.local_object_id=child.local_object_id AND facts.deletion_sequence=child.local_change_sequence "
    "AND facts.preterminal_lifecycle='present' AND facts.preterminal_dirty_state='awaiting_remote_echo'))) "
    "AND json_type(plan.payload,'$.payload.LocalMutationPlanV1') IS 'object' "
    "AND json_valid(plan.source_event_ids) "
    "AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS source WHERE source.value=event.event_id) "
    "AND echo.expected_mutation_kind IN ('file_create','folder_create') "
    "AND ((echo.echo_state<>'echoed' AND EXISTS(SELECT 1 FROM operation_attempts AS attempt "
    "WHERE attempt.root_key=handoff.root_key AND attempt.operation_id=handoff.mutation_operation_id "
    "AND attempt.attempt_number>0 AND attempt.state IN ('running','interrupted','waiting_retry','blocked'))) "
    "OR (echo.response_state='responded' AND echo.scan_state='pending' AND echo.echo_state='pending' "
    "AND echo.authoritative_echo_revision IS NULL)))";

// Another object under the folder with a create-folder or delete plan of the
// active generation that has not been touched or handed off yet.
constexpr std::string_view sibling_plan_pending_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS sibling JOIN local_observation_journal AS event "
    "ON event.root_key=sibling.root_key AND event.local_object_id=sibling.local_object_id "
    "JOIN operation_tasks AS plan ON plan.root_key=event.root_key AND plan.operation_id=event.planned_operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=plan.root_key "
    "WHERE sibling.root_key=?1 AND sibling.local_object_id<>?2 AND event.status='planned' "
    "AND json_extract(sibling.current_placement,'$.stable_parent.platform_key')=(SELECT lower(hex(folder.platform_key)) "
    "FROM local_objects AS folder WHERE folder.root_key=?1 AND folder.local_object_id=?2) "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent') IN ('create_folder','delete') "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')"
    "=authority.active_authority_generation "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=event.sequence "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff WHERE handoff.root_key=plan.root_key "
    "AND handoff.source_operation_id=plan.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=plan.root_key "
    "AND other.operation_id=plan.operation_id AND other.attempt_number<>0) "
    "AND EXISTS(SELECT 1 FROM operation_attempts AS first WHERE first.root_key=plan.root_key "
    "AND first.operation_id=plan.operation_id AND first.attempt_number=0 AND first.state IN ('pending','runnable') "
    "AND first.lease_generation IS NULL AND first.started_unix_ms IS NULL AND first.finished_unix_ms IS NULL "
    "AND first.retry_count=0 AND first.checkpoint_revision=0))";

struct RecordedHandoffEcho {
  std::int64_t authority_generation = 0;
  std::string mutation_operation_id;
  sql::Bytes client_mutation_id;
  std::string expected_mutation_kind;
};

sql::Result<RecordedHandoffEcho> map_recorded_handoff_echo(const sql::Row& row) {
  RecordedHandoffEcho r;
  return sql::RowColumns(row)(r.authority_generation)(r.mutation_operation_id)(r.client_mutation_id)(
             r.expected_mutation_kind)
      .finish(std::move(r));
}

struct JournalEventRow {
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::optional<std::string> planned_operation_id;
  std::string status;
  std::string kind;
};

sql::Result<JournalEventRow> map_journal_event(const sql::Row& row) {
  JournalEventRow r;
  return sql::RowColumns(row)(r.local_object_id)(r.sequence)(r.planned_operation_id)(r.status)(r.kind).finish(
      std::move(r));
}

struct TreeParentScopeRow {
  std::optional<std::string> parent_item_id;
  std::string scope_id;
  std::string role;
  std::int64_t revision = 0;
  std::int64_t tombstone = 0;
};

sql::Result<TreeParentScopeRow> map_tree_parent_scope(const sql::Row& row) {
  TreeParentScopeRow r;
  return sql::RowColumns(row)(r.parent_item_id)(r.scope_id)(r.role)(r.revision)(r.tombstone).finish(std::move(r));
}

struct RuntimeBaseRow {
  std::int64_t applied_revision = 0;
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_content_fingerprint;
};

sql::Result<RuntimeBaseRow> map_runtime_base(const sql::Row& row) {
  RuntimeBaseRow r;
  return sql::RowColumns(row)(r.applied_revision)(r.base_revision)(r.base_content_version)(
             r.base_content_fingerprint)
      .finish(std::move(r));
}

struct SnapshotRow {
  std::int64_t size = 0;
  std::string checksum_algorithm;
  sql::Bytes checksum;
  std::int64_t platform_identity_generation = 0;
  sql::Bytes platform_key;
  std::string snapshot_state;
};

sql::Result<SnapshotRow> map_snapshot(const sql::Row& row) {
  SnapshotRow r;
  return sql::RowColumns(row)(r.size)(r.checksum_algorithm)(r.checksum)(r.platform_identity_generation)(
             r.platform_key)(r.snapshot_state)
      .finish(std::move(r));
}

// The stored expectation, comparable with the one a dispatch works out.
struct StoredExpectation {
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  EchoExpectationValues echo;
};

sql::Result<StoredExpectation> map_stored_expectation(const sql::Row& row) {
  StoredExpectation r;
  EchoExpectationValues& e = r.echo;
  return sql::RowColumns(row)(r.local_object_id)(r.sequence)(e.mutation_kind)(e.item_kind)(e.item_id)(
             e.parent_item_id)(e.revision)(e.fingerprint)(e.size)(e.placement)
      .finish(std::move(r));
}

sql::Result<sql::Bytes> map_blob(const sql::Row& row) { return row.blob(0); }

// A required row: none is `not_ready`, a broken read `store`.
template <class T>
Step<T> required(sql::Result<T> row) {
  if (row) return std::move(*row);
  return Failure(row.error().is_no_rows() ? DispatchFailure::not_ready : DispatchFailure::store);
}

Step<void> require(const std::expected<bool, StoreError>& answer, bool wanted) {
  if (!answer) return Failure(DispatchFailure::store);
  if (*answer != wanted) return Failure(DispatchFailure::not_ready);
  return {};
}

std::optional<std::string_view> mapped_mutation_intent(std::string_view kind) {
  if (kind == "folder_create") return "create_remote_folder";
  if (kind == "move") return "move_remote_item";
  if (kind == "rename") return "rename_remote_item";
  if (kind == "delete") return "delete_remote_item";
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_event_ids(std::string_view text) {
  auto ids = json::read<std::vector<std::string>>(text);
  if (!ids) return std::nullopt;
  return std::move(*ids);
}

bool fits(std::uint64_t value, std::int64_t stored) {
  return stored >= 0 && static_cast<std::uint64_t>(stored) == value;
}

// What the plan's source events say, read and checked one by one.
struct SourceEvents {
  std::int64_t smallest = 0;
  std::int64_t largest = 0;
  bool has_terminal = false;
  std::optional<std::string> namespace_kind;  // "moved", "renamed" or "deleted" of the latest such event
};

class Dispatch {
 public:
  Dispatch(StateStore& store, const RootKey& root_key, const OperationId& operation_id)
      : store_(store), conn_(store.connection()), root_(root_key), op_(operation_id) {}

  Step<DispatchedMutation> run() {
    if (auto s = admit(); !s) return Failure(s.error());
    auto recorded = sql::optional_row(conn_.query_single_row(
        recorded_handoff_echo_sql, {root_.view(), op_.view()}, map_recorded_handoff_echo, sql::Caching::uncached));
    if (!recorded) return Failure(DispatchFailure::store);
    if (*recorded) return replay(**recorded);
    if (replay_mode_) return Failure(DispatchFailure::invalid_input);
    return first_dispatch();
  }

 private:
  // ---- admission ----

  Step<void> admit() {
    auto generation = sql::optional_row(conn_.query_single_row(
        active_generation_sql, {root_.view()}, [](const sql::Row& r) { return r.opt_i64(0); },
        sql::Caching::uncached));
    if (!generation) return Failure(DispatchFailure::store);
    if (!*generation || !**generation || ***generation < 1) return Failure(DispatchFailure::not_ready);
    generation_ = ***generation;
    if (auto s = require(operation_under_unresolved_observed_delete(store_, root_.view(), op_.view()), false); !s) {
      return s;
    }
    auto existing = sql::optional_row(conn_.query_single_row(existing_client_id_sql, {root_.view(), op_.view()},
                                                             map_blob, sql::Caching::uncached));
    if (!existing) return Failure(DispatchFailure::store);
    existing_client_id_ = std::move(*existing);
    auto task = required(read_task_intent_payload_row(conn_, root_.view(), op_.view()));
    if (!task) return Failure(task.error());
    if (task->intent != "reconcile_local_observation") return Failure(DispatchFailure::not_ready);
    if (auto s = decide_mode(); !s) return s;
    if (auto s = read_plan(*task); !s) return s;
    return check_plan_sources();
  }

  Step<void> decide_mode() {
    auto latest = sql::optional_row(read_latest_attempt_lease_row(conn_, root_.view(), op_.view()));
    if (!latest) return Failure(DispatchFailure::store);
    if (!*latest) return Failure(DispatchFailure::invalid_input);
    const LatestAttemptLeaseRow& a = **latest;
    if (existing_client_id_ && a.attempt_number > 0 && a.lease_generation) {
      if (a.state != "succeeded" || *a.lease_generation <= 0) return Failure(DispatchFailure::invalid_input);
      replay_mode_ = true;
      return {};
    }
    if (a.attempt_number != 0 || a.lease_generation ||
        (a.state != "pending" && a.state != "runnable" && a.state != "succeeded")) {
      return Failure(DispatchFailure::invalid_input);
    }
    return {};
  }

  Step<void> read_plan(const TaskIntentPayloadRow& task) {
    auto envelope = json::read<StoredOperationPayloadEnvelope>(task.payload);
    if (!envelope) return Failure(DispatchFailure::not_ready);
    const auto* plan = std::get_if<EncodedPayload>(&envelope->payload);
    if (plan == nullptr) return Failure(DispatchFailure::invalid_input);
    plan_ = *plan;
    auto events = read_event_ids(task.source_event_ids);
    if (!events || events->empty() || events->size() > max_source_events) return Failure(DispatchFailure::not_ready);
    if (!std::all_of(events->begin(), events->end(), [](const std::string& id) { return is_sized_text(id); })) {
      return Failure(DispatchFailure::not_ready);
    }
    events_ = std::move(*events);
    return {};
  }

  Step<void> check_plan_sources() {
    if (!plan_.source_authority_generation || !fits(*plan_.source_authority_generation, generation_)) {
      return Failure(DispatchFailure::not_ready);
    }
    if (auto s = require(authority_generation_exists(store_, root_, generation_), true); !s) return s;
    const auto digest =
        local_mutation_plan_sources_digest(events_, static_cast<std::uint64_t>(generation_));
    if (digest != plan_.source_facts_digest) return Failure(DispatchFailure::not_ready);
    return {};
  }

  // ---- replay of a recorded hand-off ----

  Step<DispatchedMutation> replay(const RecordedHandoffEcho& recorded) {
    const auto mismatch = Failure(DispatchFailure::replay_mismatch);
    auto intent = mapped_mutation_intent(recorded.expected_mutation_kind);
    if (!intent) return mismatch;
    auto task = read_task_idempotency_row(conn_, root_.view(), recorded.mutation_operation_id);
    if (!task) return mismatch;
    auto envelope = json::read<StoredOperationPayloadEnvelope>(task->payload);
    auto events = read_event_ids(task->source_event_ids);
    if (!envelope || !events) return mismatch;
    const auto* handoff = std::get_if<MutationEchoHandoffV1>(&envelope->payload);
    if (recorded.authority_generation != generation_ || recorded.client_mutation_id.size() != 32 ||
        task->intent != *intent || task->idempotency_key != recorded.mutation_operation_id || *events != events_ ||
        handoff == nullptr || handoff->source_operation_id != op_.view() ||
        !is_bounded_identifier(recorded.mutation_operation_id)) {
      return mismatch;
    }
    DispatchedMutation out{recorded.mutation_operation_id, {}};
    std::copy(recorded.client_mutation_id.begin(), recorded.client_mutation_id.end(), out.client_mutation_id.begin());
    return out;
  }

  // ---- first dispatch ----

  Step<DispatchedMutation> first_dispatch() {
    if (auto s = check_lane_and_proof(); !s) return Failure(s.error());
    if (auto s = read_object(); !s) return Failure(s.error());
    if (plan_.draft_intent == LocalMutationKind::deletion && plan_.object_kind == ItemKind::folder) {
      if (auto s = check_folder_delete_blockers(); !s) return Failure(s.error());
    }
    auto sources = read_source_events();
    if (!sources) return Failure(sources.error());
    if (auto s = check_plan_integrity(*sources); !s) return Failure(s.error());
    if (auto s = check_terminal_event(); !s) return Failure(s.error());
    auto parent = resolve_parent(*sources);
    if (!parent) return Failure(parent.error());
    auto echo = expected_echo(*sources, *parent);
    if (!echo) return Failure(echo.error());
    auto client_id = record_expectation(*echo);
    if (!client_id) return Failure(client_id.error());
    auto mutation = hand_off_local_mutation_plan(store_, root_, op_, generation_, plan_, events_, *echo);
    if (!mutation) return Failure(mutation.error());
    return DispatchedMutation{std::move(*mutation), *client_id};
  }

  Step<void> check_lane_and_proof() {
    if (const auto* linked = std::get_if<LinkedLane>(&plan_.lane)) {
      auto under = item_under_unresolved_observed_delete(store_, root_.view(), linked->stable_item_id);
      if (auto s = require(under, false); !s) return s;
    }
    if (plan_.observed_delete) {
      return require(planned_observed_delete_exists(store_, root_, plan_.local_object_id, op_.view(),
                                                    plan_.observed_delete->absence_digest,
                                                    plan_.observed_delete->membership_digest),
                     true);
    }
    return {};
  }

  Step<void> read_object() {
    auto object = required(read_local_object_state_row(conn_, root_.view(), plan_.local_object_id.bytes()));
    if (!object) return Failure(object.error());
    if (object->platform_identity_generation < 1 || !fits(plan_.identity_generation, object->platform_identity_generation) ||
        object->current_size < 0 || object->local_change_sequence < 1 ||
        !fits(plan_.terminal_sequence, object->local_change_sequence)) {
      return Failure(DispatchFailure::not_ready);
    }
    object_ = std::move(*object);
    return {};
  }

  Step<PlatformKey> object_platform_key() {
    auto bytes = conn_.query_single_row(platform_key_sql, {root_.view(), plan_.local_object_id.bytes()}, map_blob,
                                        sql::Caching::uncached);
    if (!bytes) return Failure(DispatchFailure::store);
    auto key = PlatformKey::from_bytes(*bytes);
    if (!key) return Failure(DispatchFailure::not_ready);
    return *key;
  }

  Step<void> check_folder_delete_blockers() {
    auto key = object_platform_key();
    if (!key) return Failure(key.error());
    auto uploads = folder_has_pending_child_upload(store_, root_, *key);
    if (!uploads) {
      return Failure(uploads.error() == StoreCheckFailure::store_failure ? DispatchFailure::store
                                                                         : DispatchFailure::not_ready);
    }
    if (*uploads) return Failure(DispatchFailure::not_ready);
    if (!object_.linked_item_id || !is_sized_text(*object_.linked_item_id)) return Failure(DispatchFailure::not_ready);
    constexpr std::int64_t descendant_depth = 128;
    auto moves = descendant_move_echo_pending(store_, root_, *object_.linked_item_id, descendant_depth);
    if (auto s = require(moves, false); !s) return s;
    for (std::string_view blocker : {child_create_in_flight_sql, sibling_plan_pending_sql}) {
      auto found = conn_.query_i64(blocker, {root_.view(), plan_.local_object_id.bytes()}, sql::Caching::uncached);
      if (!found) return Failure(DispatchFailure::store);
      if (*found != 0) return Failure(DispatchFailure::not_ready);
    }
    return {};
  }

  Step<SourceEvents> read_source_events() {
    SourceEvents out;
    std::int64_t namespace_sequence = 0;
    for (const std::string& id : events_) {
      auto event = required(conn_.query_single_row(journal_event_sql, {root_.view(), id}, map_journal_event,
                                                   sql::Caching::uncached));
      if (!event) return Failure(event.error());
      if (event->local_object_id != sql::Bytes(plan_.local_object_id.bytes().begin(), plan_.local_object_id.bytes().end()) ||
          event->sequence < 1 || event->planned_operation_id != op_.view() || event->status != "planned") {
        return Failure(DispatchFailure::not_ready);
      }
      out.smallest = out.smallest == 0 ? event->sequence : std::min(out.smallest, event->sequence);
      out.largest = std::max(out.largest, event->sequence);
      out.has_terminal = out.has_terminal || fits(plan_.terminal_sequence, event->sequence);
      const bool namespace_event = event->kind == "moved" || event->kind == "renamed" || event->kind == "deleted";
      if (namespace_event && event->sequence > namespace_sequence) {
        namespace_sequence = event->sequence;
        out.namespace_kind = event->kind;
      }
    }
    if (!out.has_terminal) return Failure(DispatchFailure::not_ready);
    if (plan_.draft_intent == LocalMutationKind::namespace_change && !out.namespace_kind) {
      auto inherited = resolve_supersession_namespace_kind(store_, root_, op_, plan_);
      if (!inherited) {
        return Failure(inherited.error() == SupersessionChainFailure::store_failure ? DispatchFailure::store
                                                                                      : DispatchFailure::not_ready);
      }
      if (*inherited) out.namespace_kind = std::string(word(**inherited));
    }
    return out;
  }

  Step<void> check_plan_integrity(const SourceEvents& sources) {
    if (!fits(plan_.first_sequence, sources.smallest) || !fits(plan_.terminal_sequence, sources.largest)) {
      return Failure(DispatchFailure::not_ready);
    }
    const auto stability = local_mutation_plan_stability_proof(plan_.local_object_id,
                                                               static_cast<std::uint64_t>(sources.smallest),
                                                               static_cast<std::uint64_t>(sources.largest));
    if (stability != plan_.stability_proof) return Failure(DispatchFailure::not_ready);
    auto dependencies = list_all_operation_dependencies(conn_, root_, op_.view());
    if (!dependencies) return Failure(DispatchFailure::store);
    if (local_mutation_plan_dependencies_digest(*dependencies) != plan_.dependency_digest ||
        local_mutation_plan_idempotency_key(root_.view(), plan_, events_, *dependencies) != op_.view()) {
      return Failure(DispatchFailure::not_ready);
    }
    return {};
  }

  Step<void> check_terminal_event() {
    struct Terminal {
      std::string event_id;
      std::string kind;
    };
    auto terminal = required(conn_.query_single_row(
        terminal_event_sql,
        {root_.view(), plan_.local_object_id.bytes(), object_.local_change_sequence, op_.view()},
        [](const sql::Row& row) {
          Terminal t;
          return sql::RowColumns(row)(t.event_id)(t.kind).finish(std::move(t));
        },
        sql::Caching::uncached));
    if (!terminal) return Failure(terminal.error());
    if (terminal->event_id != object_.last_event_id) return Failure(DispatchFailure::not_ready);
    terminal_kind_ = std::move(terminal->kind);
    return {};
  }

  Step<bool> provisional_target(const SourceEvents& sources) {
    const bool namespace_or_delete = plan_.draft_intent == LocalMutationKind::namespace_change ||
                                     plan_.draft_intent == LocalMutationKind::deletion;
    const bool known_kind = object_.kind == "file" || object_.kind == "folder";
    if (namespace_or_delete && known_kind && sources.namespace_kind && object_.linked_item_id) {
      auto provisional = unapplied_new_item_of_kind_exists(store_, root_, *object_.linked_item_id, object_.kind);
      if (!provisional) return Failure(DispatchFailure::store);
      return *provisional;
    }
    if (plan_.draft_intent == LocalMutationKind::update_content && plan_.base && plan_.base->revision == 0 &&
        object_.linked_item_id && object_.kind == "file") {
      auto provisional = unapplied_new_file_exists(store_, root_, *object_.linked_item_id);
      if (!provisional) return Failure(DispatchFailure::store);
      return *provisional;
    }
    return false;
  }

  Step<ReservationParent> resolve_parent(const SourceEvents& sources) {
    auto provisional = provisional_target(sources);
    if (!provisional) return Failure(provisional.error());
    provisional_ = *provisional;
    std::optional<std::string> scope;
    if (object_.linked_item_id) scope = read_item_scope_id(store_, root_, *object_.linked_item_id);
    ParentAdmission mode = ParentAdmission::strict;
    if (provisional_) {
      mode = ParentAdmission::sync_root_folder_only;
    } else if (object_.linked_item_id) {
      mode = ParentAdmission::unmaterialised_scope_root;
    } else if (plan_.draft_intent == LocalMutationKind::create_folder) {
      mode = ParentAdmission::sync_root_folder_only;
    }
    std::optional<std::string_view> scope_view;
    if (scope) scope_view = *scope;
    std::optional<std::string_view> item_view;
    if (object_.linked_item_id) item_view = *object_.linked_item_id;
    auto parent = resolve_reservation_parent(store_, root_, object_.current_placement, scope_view, item_view, mode);
    if (!parent) return Failure(DispatchFailure::store);
    if (!*parent) return Failure(DispatchFailure::not_ready);
    return std::move(**parent);
  }

  // ---- expected values by draft intent ----

  Step<EchoExpectationValues> expected_echo(const SourceEvents& sources, const ReservationParent& parent) {
    if (object_.kind != "file" && object_.kind != "folder") return Failure(DispatchFailure::not_ready);
    switch (plan_.draft_intent) {
      case LocalMutationKind::create_file:
      case LocalMutationKind::create_folder: return expected_create(parent);
      case LocalMutationKind::update_content: return expected_update(parent);
      case LocalMutationKind::namespace_change: return expected_namespace(sources, parent);
      case LocalMutationKind::deletion: return expected_delete(parent);
      case LocalMutationKind::residency: break;
    }
    return Failure(DispatchFailure::not_ready);
  }

  bool present_and_dirty() const { return object_.lifecycle == "present" && object_.dirty_state == "dirty"; }

  Step<EchoExpectationValues> expected_create(const ReservationParent& parent) {
    const auto* lane = std::get_if<UnlinkedLane>(&plan_.lane);
    if (lane == nullptr || lane->local_object_id != plan_.local_object_id || object_.linked_item_id) {
      return Failure(DispatchFailure::not_ready);
    }
    if (auto s = check_local_mutation_reservation(store_, root_, op_, plan_, plan_.local_object_id, parent); !s) {
      return Failure(s.error());
    }
    const bool file = plan_.draft_intent == LocalMutationKind::create_file;
    EchoExpectationValues echo{file ? "file_create" : "folder_create", object_.kind, std::nullopt, parent.parent_item_id,
                      std::nullopt, std::nullopt, file ? object_.current_size : 0, object_.current_placement};
    if (file) {
      auto fingerprint = snapshot_fingerprint();
      if (!fingerprint) return Failure(fingerprint.error());
      echo.fingerprint = std::move(*fingerprint);
    }
    if (!present_and_dirty()) return Failure(DispatchFailure::not_ready);
    return echo;
  }

  Step<EchoExpectationValues> expected_update(const ReservationParent& parent) {
    const auto* lane = std::get_if<LinkedLane>(&plan_.lane);
    if (lane == nullptr || !present_and_dirty() || !plan_.base || plan_.base->content_version == 0 ||
        !is_sized_text(plan_.base->fingerprint) || object_.linked_item_id != lane->stable_item_id) {
      return Failure(DispatchFailure::not_ready);
    }
    const std::string& item = lane->stable_item_id;
    auto tree = required(conn_.query_single_row(item_tree_parent_scope_sql, {root_.view(), item},
                                                map_tree_parent_scope, sql::Caching::uncached));
    if (!tree) return Failure(tree.error());
    if (tree->parent_item_id != parent.parent_item_id || (tree->role != "owner" && tree->role != "collaborator") ||
        tree->revision < 0 || tree->tombstone != 0 || tree->scope_id != parent.scope_id) {
      return Failure(DispatchFailure::not_ready);
    }
    if (auto s = item_holds_name(item, parent); !s) return Failure(s.error());
    auto runtime = required(conn_.query_single_row(item_runtime_base_sql, {root_.view(), item}, map_runtime_base,
                                                   sql::Caching::uncached));
    if (!runtime) return Failure(runtime.error());
    auto lineage = check_local_plan_membership(store_, root_, plan_.local_object_id, std::nullopt);
    if (!lineage) return Failure(DispatchFailure::store);
    const LocalMutationBaseV1& base = *plan_.base;
    const bool applied_ok = runtime->applied_revision >= 0 &&
                            (fits(base.revision, runtime->applied_revision) ||
                             (*lineage && runtime->applied_revision >= 0 &&
                              static_cast<std::uint64_t>(runtime->applied_revision) > base.revision));
    const bool base_ok = runtime->base_revision && fits(base.revision, *runtime->base_revision) &&
                         runtime->base_content_version && fits(base.content_version, *runtime->base_content_version) &&
                         runtime->base_content_fingerprint == base.fingerprint;
    if (!applied_ok || !base_ok) return Failure(DispatchFailure::not_ready);
    auto fingerprint = snapshot_fingerprint();
    if (!fingerprint) return Failure(fingerprint.error());
    return EchoExpectationValues{"file_update",          object_.kind,       item, parent.parent_item_id,
                        runtime->applied_revision, std::move(*fingerprint), object_.current_size,
                        object_.current_placement};
  }

  Step<EchoExpectationValues> expected_namespace(const SourceEvents& sources, const ReservationParent& parent) {
    if (!present_and_dirty() || !sources.namespace_kind) return Failure(DispatchFailure::not_ready);
    std::string kind;
    if (*sources.namespace_kind == "moved") {
      kind = "move";
    } else if (*sources.namespace_kind == "renamed") {
      kind = "rename";
    } else {
      return Failure(DispatchFailure::not_ready);
    }
    const bool terminal_matches = terminal_kind_ == *sources.namespace_kind ||
                                  (plan_.content_followup && terminal_kind_ == "content_modified");
    if (!terminal_matches) return Failure(DispatchFailure::not_ready);
    auto target = linked_target(parent);
    if (!target) return Failure(target.error());
    if (auto s = item_holds_name(target->item_id, parent); !s) return Failure(s.error());
    return EchoExpectationValues{std::move(kind),  object_.kind, target->item_id, parent.parent_item_id,
                        target->revision, std::nullopt, std::nullopt,    object_.current_placement};
  }

  Step<EchoExpectationValues> expected_delete(const ReservationParent& parent) {
    if (object_.lifecycle != "missing" || object_.dirty_state != "delete_pending" || terminal_kind_ != "deleted") {
      return Failure(DispatchFailure::not_ready);
    }
    auto target = linked_target(parent);
    if (!target) return Failure(target.error());
    return EchoExpectationValues{"delete",         object_.kind, target->item_id, std::nullopt,
                        target->revision, std::nullopt, std::nullopt,    std::nullopt};
  }

  Step<LinkedMutationTarget> linked_target(const ReservationParent& parent) {
    if (!object_.linked_item_id) return Failure(DispatchFailure::not_ready);
    return resolve_linked_mutation_target(store_, root_, plan_, *object_.linked_item_id, parent, provisional_,
                                          object_.kind, plan_.local_object_id);
  }

  Step<void> item_holds_name(const std::string& item_id, const ReservationParent& parent) {
    const NameSlot slot{parent.scope_id, parent.parent_item_id, parent.collision_key, parent.component};
    return require(item_reservation_exists(store_, root_, slot, item_id), true);
  }

  // The stable snapshot of the object's current state, as the 32-digit MD5
  // the echo will carry.
  Step<std::string> snapshot_fingerprint() {
    auto snapshot = required(conn_.query_single_row(
        stable_snapshot_sql, {root_.view(), plan_.local_object_id.bytes(), object_.local_change_sequence},
        map_snapshot, sql::Caching::uncached));
    if (!snapshot) return Failure(snapshot.error());
    auto key = object_platform_key();
    if (!key) return Failure(key.error() == DispatchFailure::not_ready ? DispatchFailure::not_ready : key.error());
    const bool matches = snapshot->size == object_.current_size && snapshot->checksum_algorithm == "md5" &&
                         snapshot->checksum.size() == 16 &&
                         snapshot->platform_identity_generation == object_.platform_identity_generation &&
                         std::equal(snapshot->platform_key.begin(), snapshot->platform_key.end(),
                                    key->bytes().begin(), key->bytes().end()) &&
                         snapshot->snapshot_state == "stable";
    if (!matches) return Failure(DispatchFailure::not_ready);
    return hex_lower(snapshot->checksum);
  }

  // ---- the echo expectation ----

  Step<Digest32> record_expectation(const EchoExpectationValues& echo) {
    if (existing_client_id_) return verify_stored_expectation(echo);
    Digest32 client_id{};
    if (!store_.random().fill(client_id)) return Failure(DispatchFailure::store);
    auto inserted = conn_.execute(
        insert_expectation_sql,
        {root_.view(), generation_, op_.view(), client_id, plan_.local_object_id.bytes(), object_.local_change_sequence,
         echo.mutation_kind, echo.item_kind, echo.item_id, echo.parent_item_id, echo.revision, echo.fingerprint,
         echo.size, echo.placement},
        sql::Caching::uncached);
    if (!inserted) {
      return Failure(inserted.error().is_constraint() ? DispatchFailure::duplicate_id : DispatchFailure::store);
    }
    if (*inserted != 1) return Failure(DispatchFailure::store);
    return client_id;
  }

  Step<Digest32> verify_stored_expectation(const EchoExpectationValues& echo) {
    const auto mismatch = Failure(DispatchFailure::replay_mismatch);
    auto generation = conn_.query_i64(stored_expectation_generation_sql, {root_.view(), op_.view()},
                                      sql::Caching::uncached);
    if (!generation) return mismatch;
    if (*generation != generation_) return Failure(DispatchFailure::reconciling);
    auto stored = conn_.query_single_row(stored_expectation_sql, {root_.view(), op_.view()}, map_stored_expectation,
                                         sql::Caching::uncached);
    if (!stored) return mismatch;
    const auto& id = plan_.local_object_id.bytes();
    if (!std::equal(stored->local_object_id.begin(), stored->local_object_id.end(), id.begin(), id.end()) ||
        stored->sequence != object_.local_change_sequence || stored->echo != echo ||
        existing_client_id_->size() != 32) {
      return mismatch;
    }
    Digest32 client_id{};
    std::copy(existing_client_id_->begin(), existing_client_id_->end(), client_id.begin());
    return client_id;
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const OperationId& op_;
  std::int64_t generation_ = 0;
  std::optional<sql::Bytes> existing_client_id_;
  bool replay_mode_ = false;
  EncodedPayload plan_;
  std::vector<std::string> events_;
  LocalObjectStateRow object_;
  std::string terminal_kind_;
  bool provisional_ = false;
};

}  // namespace

std::expected<DispatchedMutation, DispatchFailure> dispatch_local_mutation_plan(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                const OperationId& operation_id) {
  return Dispatch(store, root_key, operation_id).run();
}

}  // namespace velmora::core
