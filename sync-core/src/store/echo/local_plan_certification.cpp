#include "store/echo/local_plan_certification.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/row_pages.h"
#include "store/db/sql.h"
#include "store/observed_delete_store/deletion_coverage.h"
#include "store/observed_delete_store/terminal_catalog_base.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/operation_store/namespace_undo_release.h"
#include "store/echo/local_plan_progress.h"
#include "store/echo/restoration_certification.h"
#include "store/local_objects/plan_certificate_sources.h"
#include "store/observations/plan_echo_completion.h"
#include "store/operation_tasks/directory_delete_cancel_checks.h"
#include "store/operation_tasks/local_plan_lineage.h"

namespace velmora::core {

namespace {

using namespace row_value;

constexpr std::size_t max_source_events = 512;
constexpr std::size_t plan_max_dependencies = 128;

constexpr std::string_view tasks_page_sql =
    "SELECT rowid, root_key, operation_id, source_event_ids, payload, idempotency_key FROM operation_tasks"
    " WHERE intent='reconcile_local_observation' AND (?1 IS NULL OR rowid>?1) ORDER BY rowid LIMIT 256";

constexpr std::string_view object_sql =
    "SELECT kind, platform_identity_generation, linked_item_id, linked_scope_id, base_remote_revision,"
    " base_content_version, base_fingerprint FROM local_objects WHERE root_key=?1 AND local_object_id=?2";

constexpr std::string_view create_echoed_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2"
    " AND local_object_id=?3 AND sequence=?4 AND expected_mutation_kind IN ('file_create','folder_create')"
    " AND expected_item_id IS NULL AND echo_state='echoed' AND authoritative_echo_revision>=0)";

constexpr std::string_view echo_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2"
    " AND local_object_id=?3 AND sequence=?4 AND echo_state='echoed' AND (authoritative_echo_revision>0"
    " OR (expected_mutation_kind IN ('file_create','folder_create') AND authoritative_echo_revision=0)))";

constexpr std::string_view reservation_history_sql =
    "SELECT reservation_binding_digest FROM local_mutation_plan_reservation_history"
    " WHERE root_key=?1 AND operation_id=?2";

// One row past the bound, so an overlong list is seen without reading it all.
constexpr std::string_view dependencies_sql =
    "SELECT depends_on_operation_id FROM operation_dependencies WHERE root_key=?1 AND operation_id=?2"
    " ORDER BY depends_on_operation_id LIMIT 129";

// The event ids bound as the stored JSON text.
constexpr std::string_view journal_rows_sql =
    "SELECT local_object_id, sequence, status, planned_operation_id FROM local_observation_journal"
    " WHERE root_key=?1 AND event_id IN (SELECT value FROM json_each(?2)) ORDER BY sequence";

constexpr std::string_view replaced_predecessor_sql =
    "SELECT old_local_object_id FROM local_replacement_lanes WHERE root_key=?1 AND new_local_object_id=?2"
    " ORDER BY rowid LIMIT 1";

constexpr std::string_view authority_known_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_generations WHERE root_key=?1 AND authority_generation=?2)";

constexpr std::string_view conflicted_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2"
    " AND local_object_id=?3 AND sequence=?4 AND echo_state='conflicted' AND authoritative_echo_revision>0)";

constexpr std::string_view authority_stale_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2"
    " AND echo.local_object_id=?3 AND echo.sequence=?4 AND echo.echo_state='pending'"
    " AND (SELECT s.active_authority_generation FROM root_authority_state AS s WHERE s.root_key=echo.root_key)"
    " IS NOT echo.authority_generation)";

StoreError not_certified() { return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema); }
std::unexpected<StoreError> refuse() { return std::unexpected(not_certified()); }
std::unexpected<StoreError> db_failure(const sql::DatabaseError& e) {
  return std::unexpected(store_error_at(StoreOperation::migration, e));
}

struct TaskRow {
  std::int64_t rowid = 0;
  std::string root_key;
  std::string operation_id;
  std::string source_event_ids;
  std::string payload;
  std::string idempotency_key;
};

sql::Result<TaskRow> read_task_row(const sql::Row& row) {
  TaskRow r;
  return sql::RowColumns(row)(r.rowid)(r.root_key)(r.operation_id)(r.source_event_ids)(r.payload)(r.idempotency_key)
      .finish(std::move(r));
}

sql::Result<Values> read_values(const sql::Row& row, int columns) {
  Values out;
  for (int i = 0; i < columns; ++i) {
    auto v = row.value(i);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

bool bounded_text(std::string_view text) { return !text.empty() && text.size() <= 1024; }

// 1 to 512 ids, each 1 to 1024 bytes, none twice.
bool event_ids_bounded(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > max_source_events) return false;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!bounded_text(id) || !seen.insert(id).second) return false;
  }
  return true;
}

std::expected<bool, StoreError> ask(sql::Connection& conn, std::string_view statement, sql::Params params) {
  auto found = conn.query_i64(statement, params, sql::Caching::uncached);
  if (!found) return db_failure(found.error());
  return *found != 0;
}

std::expected<std::vector<std::string>, StoreError> dependency_ids(sql::Connection& conn, const std::string& root_key,
                                                                  const std::string& operation_id) {
  auto ids = conn.query_rows(
      dependencies_sql, {root_key, operation_id}, [](const sql::Row& r) { return r.text(0); },
      sql::Caching::uncached);
  if (!ids) return db_failure(ids.error());
  return std::move(*ids);
}

// At most 128 ids, each 1 to 1024 bytes, none twice.
bool dependencies_bounded(const std::vector<std::string>& ids) {
  if (ids.size() > plan_max_dependencies) return false;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!bounded_text(id) || !seen.insert(id).second) return false;
  }
  return true;
}

struct ObjectFacts {
  std::string kind;
  std::int64_t identity_generation = 0;
  std::optional<std::string> linked_item_id;
  std::optional<std::string> linked_scope_id;
  bool has_base = false;
  std::int64_t base_revision = 0;
  std::int64_t base_content_version = 0;
  std::string base_fingerprint;
};

// The plan's object as the checks need it; nullopt when the row is missing
// or its kind, generation, link or base do not read.
std::expected<std::optional<ObjectFacts>, StoreError> object_facts(sql::Connection& conn, const std::string& root_key,
                                                                   const LocalObjectId& object) {
  auto rows = conn.query_rows(
      object_sql, {root_key, object.bytes()}, [](const sql::Row& r) { return read_values(r, 7); },
      sql::Caching::uncached);
  if (!rows) return db_failure(rows.error());
  if (rows->empty()) return std::nullopt;
  const Values& c = rows->front();
  if (!word_of(c[0], {"file", "folder"}) || !integer(c[1])) return std::nullopt;
  if (!is_null(c[2]) && !text(c[2])) return std::nullopt;
  if (!is_null(c[3]) && !text(c[3])) return std::nullopt;
  ObjectFacts f;
  f.kind = *text(c[0]);
  f.identity_generation = *integer(c[1]);
  if (text(c[2])) f.linked_item_id = *text(c[2]);
  if (text(c[3])) f.linked_scope_id = *text(c[3]);
  if (is_null(c[6])) {
    if (!is_null(c[4]) || !is_null(c[5])) return std::nullopt;
    return f;
  }
  if (!at_least(c[4], 0) || !at_least(c[5], 1) || !sized_text(c[6])) return std::nullopt;
  f.has_base = true;
  f.base_revision = *integer(c[4]);
  f.base_content_version = *integer(c[5]);
  f.base_fingerprint = *text(c[6]);
  return f;
}

struct JournalRow {
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  std::string status;
  std::optional<std::string> planned_operation_id;
};

sql::Result<JournalRow> read_journal_row(const sql::Row& row) {
  JournalRow r;
  return sql::RowColumns(row)(r.local_object_id)(r.sequence)(r.status)(r.planned_operation_id).finish(std::move(r));
}

// Observed deletes of the plan's own operation that a different folder's
// delete covers, with the operation that carried it (the hand-off target, or
// the plan itself) cancelled untouched by that folder delete. ?1 root, ?2 op.
constexpr std::string_view child_cancelled_sql =
    "WITH carrier(operation_id) AS (SELECT COALESCE((SELECT h.mutation_operation_id FROM mutation_echo_handoffs AS h"
    " WHERE h.root_key=?1 AND h.source_operation_id=?2),?2))"
    " SELECT EXISTS(SELECT 1 FROM observed_local_deletes AS child JOIN carrier"
    " JOIN observed_local_deletes AS parent ON parent.root_key=child.root_key"
    " AND parent.local_object_id=child.parent_object_id"
    " JOIN observed_local_delete_members AS member ON member.root_key=parent.root_key"
    " AND member.parent_object_id=parent.local_object_id"
    " WHERE child.root_key=?1 AND child.source_operation_id=?2 AND parent.local_object_id<>child.local_object_id"
    " AND json_extract(member.facts_json,'$.local')=json_extract(child.facts_json,'$')"
    " AND parent.phase IN ('planned','echoed') AND parent.authority_generation=child.authority_generation"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=?1 AND echo.operation_id=?2"
    " AND NOT (echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending'"
    " AND echo.authoritative_echo_revision IS NULL))"
    " AND (SELECT COUNT(*) FROM operation_attempts AS a WHERE a.root_key=?1 AND a.operation_id=carrier.operation_id)=1"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS a WHERE a.root_key=?1 AND a.operation_id=carrier.operation_id"
    " AND a.attempt_number=0 AND a.state='cancelled' AND a.failure_category='directory_delete_cancelled'"
    " AND a.lease_generation IS NULL AND a.started_unix_ms IS NULL AND a.finished_unix_ms IS NULL"
    " AND a.retry_count=0 AND a.checkpoint_revision=0)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS r WHERE r.root_key=?1"
    " AND r.operation_id IN (?2,carrier.operation_id))"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS t WHERE t.root_key=?1"
    " AND t.operation_id IN (?2,carrier.operation_id)))";

// The plans that superseded this one, at most two.
constexpr std::string_view successor_sql =
    "SELECT operation_id, source_event_ids, payload FROM operation_tasks WHERE root_key=?1"
    " AND intent='reconcile_local_observation' AND json_valid(payload)"
    " AND json_extract(payload,'$.payload.LocalMutationPlanV1.supersession.source_operation_id')=?2"
    " ORDER BY operation_id LIMIT 2";

// A create echo of the object recorded by one of the plans that superseded
// this one, followed below 16 supersessions. ?1 root, ?2 op, ?3 object.
constexpr std::string_view lineage_created_sql =
    "WITH RECURSIVE successors(operation_id, depth) AS (SELECT ?2, 0 UNION"
    " SELECT t.operation_id, s.depth+1 FROM successors AS s JOIN operation_tasks AS t ON t.root_key=?1"
    " AND t.intent='reconcile_local_observation' AND json_valid(t.payload)"
    " AND json_extract(t.payload,'$.payload.LocalMutationPlanV1.supersession.source_operation_id')=s.operation_id"
    " WHERE s.depth<15)"
    " SELECT EXISTS(SELECT 1 FROM successors AS s JOIN mutation_echo_expectations AS echo ON echo.root_key=?1"
    " AND echo.operation_id=s.operation_id WHERE s.depth>0 AND echo.local_object_id=?3"
    " AND echo.expected_mutation_kind IN ('file_create','folder_create') AND echo.expected_item_id IS NULL"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>=0)";

struct SuccessorRow {
  std::string operation_id;
  std::string source_event_ids;
  std::string payload;
};

sql::Result<SuccessorRow> read_successor_row(const sql::Row& row) {
  SuccessorRow r;
  return sql::RowColumns(row)(r.operation_id)(r.source_event_ids)(r.payload).finish(std::move(r));
}

// What the coverage and journal steps need of the earlier ones.
struct PlanFacts {
  ObjectFacts object;
  sql::Bytes object_id;
  std::int64_t sequence = 0;
  bool lane_consistent = false;
  bool echo_settled = false;
  PlanProgress progress;
  bool settled_any = false;
  bool base_progress = false;
  std::vector<std::string> dependencies;
};

class PlanCertification {
 public:
  PlanCertification(StateStore& store, const TaskRow& row, const RootKey& root, const OperationId& operation,
                    const std::vector<std::string>& event_ids, const TaskEnvelope& envelope, const EncodedPayload& plan)
      : store_(store),
        conn_(store.connection()),
        row_(row),
        root_(root),
        operation_(operation),
        events_(event_ids),
        envelope_(envelope),
        plan_(plan) {}

  std::expected<void, StoreError> run() {
    if (!bounded_text(row_.root_key) || !bounded_text(row_.operation_id) || !event_ids_bounded(events_)) {
      return refuse();
    }
    if (!envelope_.guards.empty() || envelope_.execution_binding != OperationDurability::durable) return refuse();
    // The plan's own rules were held to when its document was read.
    auto object = object_facts(conn_, row_.root_key, plan_.local_object_id);
    if (!object) return std::unexpected(std::move(object.error()));
    if (!*object) return refuse();
    if (!sql::fits_integer(plan_.terminal_sequence)) return refuse();
    f_.object = **object;
    f_.sequence = static_cast<std::int64_t>(plan_.terminal_sequence);
    f_.object_id = sql::Bytes(plan_.local_object_id.bytes().begin(), plan_.local_object_id.bytes().end());

    for (auto step : {&PlanCertification::lane_and_echo, &PlanCertification::content_progress,
                      &PlanCertification::object_binding, &PlanCertification::dependencies,
                      &PlanCertification::coverage_and_journal}) {
      if (auto r = (this->*step)(); !r) return r;
    }
    return agreement();
  }

 private:
  std::expected<void, StoreError> lane_and_echo() {
    const ObjectFacts& obj = f_.object;
    auto create_echoed = ask(conn_, create_echoed_sql, {row_.root_key, row_.operation_id, f_.object_id, f_.sequence});
    if (!create_echoed) return std::unexpected(std::move(create_echoed.error()));
    if (const auto* unlinked = std::get_if<UnlinkedLane>(&plan_.lane)) {
      const bool unbound = !obj.linked_item_id && !obj.linked_scope_id;
      const bool bound_by_create = *create_echoed && obj.linked_item_id && bounded_text(*obj.linked_item_id) &&
                                   obj.linked_scope_id && bounded_text(*obj.linked_scope_id);
      f_.lane_consistent = unlinked->local_object_id == plan_.local_object_id && (unbound || bound_by_create);
    } else {
      const auto& linked = std::get<LinkedLane>(plan_.lane);
      f_.lane_consistent = obj.linked_item_id && *obj.linked_item_id == linked.stable_item_id &&
                           obj.linked_scope_id && bounded_text(*obj.linked_scope_id);
    }
    auto echo_settled = ask(conn_, echo_settled_sql, {row_.root_key, row_.operation_id, f_.object_id, f_.sequence});
    if (!echo_settled) return std::unexpected(std::move(echo_settled.error()));
    f_.echo_settled = *echo_settled;
    if (!f_.echo_settled) {
      // A namespace follow-up upload that settled the plan's entry.
      auto uploaded = list_uploads_for_journal_event(store_, root_, operation_);
      if (!uploaded) return refuse();
      f_.echo_settled = *uploaded;
    }
    return {};
  }

  std::expected<void, StoreError> content_progress() {
    std::optional<std::string> item;
    if (const auto* linked = std::get_if<LinkedLane>(&plan_.lane)) item = linked->stable_item_id;
    auto progress = local_plan_progress(store_, ProgressSubject{root_, operation_, plan_, f_.object_id, f_.sequence,
                                                                std::move(item)});
    if (!progress) return std::unexpected(std::move(progress.error()));
    f_.progress = *progress;
    const PlanProgress& p = f_.progress;
    f_.settled_any = p.superseded_update_settled || p.exact_followup_settled || p.progress() || f_.echo_settled;
    const ObjectFacts& obj = f_.object;
    if (plan_.base && obj.has_base) {
      f_.base_progress = p.later_update_done || p.namespace_predecessor || p.superseded_update_settled ||
                         p.exact_followup_settled || same_base(*plan_.base, obj);
    } else if (plan_.base) {
      f_.base_progress = f_.settled_any;
    } else if (!obj.has_base) {
      f_.base_progress = true;
    } else {
      return baseless_progress();
    }
    return {};
  }

  static bool same_base(const LocalMutationBaseV1& base, const ObjectFacts& obj) {
    return sql::fits_integer(base.revision) && sql::fits_integer(base.content_version) &&
           static_cast<std::int64_t>(base.revision) == obj.base_revision &&
           static_cast<std::int64_t>(base.content_version) == obj.base_content_version &&
           base.fingerprint == obj.base_fingerprint;
  }

  // A base the plan did not start from is explained only by the completed
  // undo of its namespace change; the namespace source proofs are asked for
  // their failures alone.
  std::expected<void, StoreError> baseless_progress() {
    auto released = release_pending_dependents(store_, root_, operation_);
    if (!released) return refuse();
    f_.base_progress = *released;
    const bool linked_file_rename = plan_.draft_intent == LocalMutationKind::namespace_change &&
                                    plan_.object_kind == ItemKind::file && std::holds_alternative<LinkedLane>(plan_.lane);
    if (*released || !linked_file_rename) return {};
    auto source = baseless_namespace_source_certified(store_, root_, operation_);
    if (!source) return std::unexpected(std::move(source.error()));
    if (*source) {
      auto lineage = object_content_lineage_settled(store_, root_, plan_.local_object_id);
      if (!lineage) return std::unexpected(std::move(lineage.error()));
    }
    return {};
  }

  std::expected<void, StoreError> object_binding() {
    auto reservation = conn_.query_rows(
        reservation_history_sql, {row_.root_key, row_.operation_id}, [](const sql::Row& r) { return r.value(0); },
        sql::Caching::uncached);
    if (!reservation) return db_failure(reservation.error());
    bool reservation_ok = false;
    if (plan_.reservation_binding_digest) {
      const auto* stored = reservation->empty() ? nullptr : std::get_if<sql::Bytes>(&reservation->front());
      reservation_ok = stored != nullptr &&
                       std::equal(stored->begin(), stored->end(), plan_.reservation_binding_digest->begin(),
                                  plan_.reservation_binding_digest->end());
    } else {
      reservation_ok = reservation->empty();
    }
    const ObjectFacts& obj = f_.object;
    if (obj.identity_generation <= 0 || !sql::fits_integer(plan_.identity_generation) ||
        static_cast<std::int64_t>(plan_.identity_generation) != obj.identity_generation ||
        obj.kind != (plan_.object_kind == ItemKind::file ? "file" : "folder") || !reservation_ok) {
      return refuse();
    }
    if (plan_.namespace_after_create) {
      auto created = load_local_mutation_plan(store_, root_, plan_);
      if (!created) return std::unexpected(std::move(created.error()));
      if (!*created) return refuse();
    }
    if (plan_.suppression_expectation) return refuse();
    return {};
  }

  std::expected<void, StoreError> dependencies() {
    auto dependencies = dependency_ids(conn_, row_.root_key, row_.operation_id);
    if (!dependencies) return std::unexpected(std::move(dependencies.error()));
    if (!dependencies_bounded(*dependencies)) return refuse();
    auto consistent = plan_supersession_consistent(store_, root_, operation_, plan_, *dependencies);
    if (!consistent) return std::unexpected(std::move(consistent.error()));
    if (!*consistent) return refuse();
    f_.dependencies = std::move(*dependencies);
    return {};
  }

  // Exactly one plan superseded this one, and it reads and agrees.
  std::expected<bool, StoreError> successor_valid() {
    auto rows = conn_.query_rows(successor_sql, {row_.root_key, row_.operation_id}, read_successor_row,
                                 sql::Caching::uncached);
    if (!rows) return db_failure(rows.error());
    if (rows->size() != 1) return false;
    const SuccessorRow& next = rows->front();
    auto events = json::read<std::vector<std::string>>(next.source_event_ids);
    auto envelope = json::read<TaskEnvelope>(next.payload);
    if (!events || !envelope) return refuse();
    const auto* plan = std::get_if<EncodedPayload>(&envelope->payload);
    if (!plan || !plan->supersession || plan->supersession->source_operation_id != row_.operation_id) return false;
    auto operation = OperationId::from(next.operation_id);
    if (!operation) return false;
    auto dependencies = dependency_ids(conn_, row_.root_key, next.operation_id);
    if (!dependencies) return std::unexpected(std::move(dependencies.error()));
    if (dependencies->size() > plan_max_dependencies) return false;
    return plan_supersession_consistent(store_, root_, *operation, *plan, *dependencies);
  }

  std::expected<void, StoreError> coverage_and_journal() {
    auto journal = conn_.query_rows(journal_rows_sql, {row_.root_key, row_.source_event_ids}, read_journal_row,
                                    sql::Caching::uncached);
    if (!journal) return db_failure(journal.error());
    auto predecessor = conn_.query_rows(
        replaced_predecessor_sql, {row_.root_key, f_.object_id}, [](const sql::Row& r) { return r.value(0); },
        sql::Caching::uncached);
    if (!predecessor) return db_failure(predecessor.error());
    bool authority_known = true;
    if (plan_.source_authority_generation) {
      if (!sql::fits_integer(*plan_.source_authority_generation)) return refuse();
      auto known = ask(conn_, authority_known_sql,
                       {row_.root_key, static_cast<std::int64_t>(*plan_.source_authority_generation)});
      if (!known) return std::unexpected(std::move(known.error()));
      authority_known = *known;
    }
    auto conflicted = ask(conn_, conflicted_sql, {row_.root_key, row_.operation_id, f_.object_id, f_.sequence});
    if (!conflicted) return std::unexpected(std::move(conflicted.error()));
    auto cleanly = plan_superseded_cleanly(store_, root_, operation_, plan_, events_, f_.dependencies);
    if (!cleanly) return std::unexpected(std::move(cleanly.error()));
    auto successor = successor_valid();
    if (!successor) return std::unexpected(std::move(successor.error()));
    auto coverage = cover(*cleanly, *successor, authority_known);
    if (!coverage) return std::unexpected(std::move(coverage.error()));

    auto stale = ask(conn_, authority_stale_sql, {row_.root_key, row_.operation_id, f_.object_id, f_.sequence});
    if (!stale) return std::unexpected(std::move(stale.error()));
    if (!coverage->lane_ok || !coverage->coverage_ok) return refuse();

    const sql::Bytes* replaced = predecessor->empty() ? nullptr : std::get_if<sql::Bytes>(&predecessor->front());
    if (journal->empty() || journal->size() != events_.size()) return refuse();
    for (const JournalRow& entry : *journal) {
      const bool own_object = entry.local_object_id == f_.object_id || (replaced && entry.local_object_id == *replaced);
      const bool status_ok =
          entry.status == "planned" || (entry.status == "blocked" && (*conflicted || *stale)) ||
          (entry.status == "settled" && (f_.settled_any || *cleanly || coverage->cancel_covered));
      if (!own_object || entry.planned_operation_id != row_.operation_id || !status_ok) return refuse();
    }
    if (!sql::fits_integer(plan_.first_sequence) || journal->front().sequence <= 0 ||
        journal->front().sequence != static_cast<std::int64_t>(plan_.first_sequence) ||
        journal->back().sequence <= 0 || journal->back().sequence != f_.sequence) {
      return refuse();
    }
    return {};
  }

  struct Coverage {
    bool cancel_covered = false;
    bool lane_ok = false;
    bool coverage_ok = false;
  };

  // Whether the plan's object and entries are accounted for: by its own
  // progress, or by the folder delete that cancelled it.
  std::expected<Coverage, StoreError> cover(bool superseded_cleanly, bool successor_valid, bool authority_known) {
    Coverage c;
    auto child_cancelled = ask(conn_, child_cancelled_sql, {row_.root_key, row_.operation_id});
    if (!child_cancelled) return std::unexpected(std::move(child_cancelled.error()));
    c.cancel_covered = *child_cancelled;
    if (!c.cancel_covered) {
      auto cancelled = check_directory_delete_cancelled_source(conn_, root_, operation_, plan_);
      if (!cancelled) return std::unexpected(std::move(cancelled.error()));
      c.cancel_covered = *cancelled;
    }
    bool lineage_created = false;
    if (superseded_cleanly || successor_valid) {
      auto created = ask(conn_, lineage_created_sql, {row_.root_key, row_.operation_id, f_.object_id});
      if (!created) return std::unexpected(std::move(created.error()));
      lineage_created = *created;
    }
    const ObjectFacts& obj = f_.object;
    const bool linked_by_create = std::holds_alternative<UnlinkedLane>(plan_.lane) && lineage_created &&
                                  obj.linked_item_id && bounded_text(*obj.linked_item_id) && obj.linked_scope_id &&
                                  bounded_text(*obj.linked_scope_id);
    c.lane_ok = authority_known && (f_.lane_consistent || linked_by_create);
    if (f_.base_progress) {
      c.coverage_ok = true;
      return c;
    }
    const bool base_dropped = !obj.has_base && plan_.base;
    bool delete_member = false;
    if (c.cancel_covered && base_dropped) {
      auto member = terminal_catalog_base_matches(store_, root_, plan_);
      if (!member) return std::unexpected(std::move(member.error()));
      delete_member = *member;
    }
    const bool r = base_dropped ? (lineage_created || delete_member) : delete_member;
    c.coverage_ok = r;
    if (*child_cancelled && !r) {
      auto covered = observed_delete_covered_by_parent(conn_, root_, plan_.local_object_id, f_.sequence);
      if (!covered) return std::unexpected(std::move(covered.error()));
      c.coverage_ok = *covered;
    }
    return c;
  }

  std::expected<void, StoreError> agreement() {
    if (local_mutation_plan_sources_digest(events_, plan_.source_authority_generation) != plan_.source_facts_digest ||
        local_mutation_plan_dependencies_digest(f_.dependencies) != plan_.dependency_digest ||
        local_mutation_plan_stability_proof(plan_.local_object_id, plan_.first_sequence, plan_.terminal_sequence) !=
            plan_.stability_proof) {
      return refuse();
    }
    if (local_mutation_plan_idempotency_key(row_.root_key, plan_, events_, f_.dependencies) != row_.operation_id ||
        row_.idempotency_key != row_.operation_id) {
      return refuse();
    }
    return {};
  }

  StateStore& store_;
  sql::Connection& conn_;
  const TaskRow& row_;
  const RootKey& root_;
  const OperationId& operation_;
  const std::vector<std::string>& events_;
  const TaskEnvelope& envelope_;
  const EncodedPayload& plan_;
  PlanFacts f_;
};

std::expected<void, StoreError> certify_task(StateStore& store, const TaskRow& row) {
  sql::Connection& conn = store.connection();
  auto event_ids = json::read<std::vector<std::string>>(row.source_event_ids);
  auto envelope = json::read<TaskEnvelope>(row.payload);
  if (!event_ids || !envelope) return refuse();
  if (const auto* metadata = std::get_if<MetadataPayload>(&envelope->payload)) {
    if (!metadata->task.is_none()) return refuse();
    return {};
  }
  if (const auto* plan = std::get_if<EncodedPayload>(&envelope->payload)) {
    auto root = RootKey::from(row.root_key);
    auto operation = OperationId::from(row.operation_id);
    if (!root || !operation) return refuse();
    return PlanCertification(store, row, *root, *operation, *event_ids, *envelope, *plan).run();
  }
  const LocalObservationTask task{row.root_key, row.operation_id, row.source_event_ids, *event_ids, &*envelope};
  if (const auto* restoration = std::get_if<NamespaceRestorationV1>(&envelope->payload)) {
    return certify_namespace_restoration_task(conn, task, *restoration);
  }
  if (const auto* cancellation = std::get_if<EncodedCancellation>(&envelope->payload)) {
    return certify_directory_delete_cancellation_task(conn, task, *cancellation);
  }
  return refuse();
}

}  // namespace

std::expected<void, StoreError> certify_local_plan_tasks(StateStore& store) {
  sql::Connection& conn = store.connection();
  std::optional<std::int64_t> cursor;
  for (;;) {
    // The page is read whole and its statement released before any task's
    // own queries run.
    auto page = conn.query_rows(tasks_page_sql, {cursor}, read_task_row, sql::Caching::uncached);
    if (!page) return db_failure(page.error());
    if (page->empty()) return {};
    for (const TaskRow& row : *page) {
      cursor = row.rowid;
      if (auto r = certify_task(store, row); !r) return r;
    }
  }
}

}  // namespace velmora::core
