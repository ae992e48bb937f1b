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

#include "json/codec.h"
#include "operation/local_mutation_plan_digest.h"
#include "operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/row_pages.h"
#include "store/db/sql.h"
#include "store/echo/restoration_certification.h"
#include "store/operation_tasks/directory_delete_cancel_checks.h"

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

std::expected<std::vector<std::string>, StoreError> dependency_ids(sql::Connection& conn, const TaskRow& row) {
  auto ids = conn.query_rows(
      dependencies_sql, {row.root_key, row.operation_id}, [](const sql::Row& r) { return r.text(0); },
      sql::Caching::uncached);
  if (!ids) return db_failure(ids.error());
  return std::move(*ids);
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

class PlanCertification {
 public:
  PlanCertification(sql::Connection& conn, const TaskRow& row, const std::vector<std::string>& event_ids,
                    const TaskEnvelope& envelope, const EncodedPayload& plan)
      : conn_(conn), row_(row), events_(event_ids), envelope_(envelope), plan_(plan) {}

  std::expected<void, StoreError> run() {
    if (!bounded_text(row_.root_key) || !bounded_text(row_.operation_id) || !event_ids_bounded(events_)) {
      return refuse();
    }
    if (!envelope_.guards.empty() || envelope_.execution_binding != OperationDurability::durable) return refuse();
    // The plan's own rules were held to when its document was read.

    auto object = object_facts(conn_, row_.root_key, plan_.local_object_id);
    if (!object) return std::unexpected(std::move(object.error()));
    if (!*object) return refuse();
    const ObjectFacts& obj = **object;
    if (!sql::fits_integer(plan_.terminal_sequence)) return refuse();
    const auto sequence = static_cast<std::int64_t>(plan_.terminal_sequence);
    const sql::Bytes object_id(plan_.local_object_id.bytes().begin(), plan_.local_object_id.bytes().end());

    auto create_echoed = ask(conn_, create_echoed_sql, {row_.root_key, row_.operation_id, object_id, sequence});
    if (!create_echoed) return std::unexpected(std::move(create_echoed.error()));
    bool lane_consistent = false;
    if (const auto* unlinked = std::get_if<UnlinkedLane>(&plan_.lane)) {
      const bool unbound = !obj.linked_item_id && !obj.linked_scope_id;
      const bool bound_by_create = *create_echoed && obj.linked_item_id && bounded_text(*obj.linked_item_id) &&
                                   obj.linked_scope_id && bounded_text(*obj.linked_scope_id);
      lane_consistent = unlinked->local_object_id == plan_.local_object_id && (unbound || bound_by_create);
    } else {
      const auto& linked = std::get<LinkedLane>(plan_.lane);
      lane_consistent = obj.linked_item_id && *obj.linked_item_id == linked.stable_item_id && obj.linked_scope_id &&
                        bounded_text(*obj.linked_scope_id);
    }

    // An echo answered by the service settles the plan. The other proofs of
    // settled or progressing content (a follow-up upload, a later or
    // superseding update, bind obligations, namespace predecessors) are not
    // written yet and answer no, so a plan resting on one of them alone
    // keeps the store closed.
    auto echo_settled = ask(conn_, echo_settled_sql, {row_.root_key, row_.operation_id, object_id, sequence});
    if (!echo_settled) return std::unexpected(std::move(echo_settled.error()));
    const bool settled_any = *echo_settled;
    bool base_progress = false;
    if (plan_.base && obj.has_base) {
      base_progress = sql::fits_integer(plan_.base->revision) && sql::fits_integer(plan_.base->content_version) &&
                      static_cast<std::int64_t>(plan_.base->revision) == obj.base_revision &&
                      static_cast<std::int64_t>(plan_.base->content_version) == obj.base_content_version &&
                      plan_.base->fingerprint == obj.base_fingerprint;
    } else if (plan_.base) {
      base_progress = settled_any;
    } else {
      // A base the plan did not start from is explained only by released
      // dependents, whose proof is not written yet.
      base_progress = !obj.has_base;
    }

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
    if (obj.identity_generation <= 0 || !sql::fits_integer(plan_.identity_generation) ||
        static_cast<std::int64_t>(plan_.identity_generation) != obj.identity_generation ||
        obj.kind != (plan_.object_kind == ItemKind::file ? "file" : "folder") || !reservation_ok) {
      return refuse();
    }
    // A create plan's follow-up is proven with the plan it follows; that
    // proof is not written yet.
    if (plan_.namespace_after_create) return refuse();
    if (plan_.suppression_expectation) return refuse();

    auto dependencies = dependency_ids(conn_, row_);
    if (!dependencies) return std::unexpected(std::move(dependencies.error()));
    if (dependencies->size() > plan_max_dependencies) return refuse();
    std::set<std::string_view> distinct;
    for (const std::string& id : *dependencies) {
      if (!bounded_text(id) || !distinct.insert(id).second) return refuse();
    }
    // A supersession, or dependencies on other work, is consistent only
    // through the supersession proof, which is not written yet.
    if (plan_.supersession || !dependencies->empty()) return refuse();

    auto journal = conn_.query_rows(journal_rows_sql, {row_.root_key, row_.source_event_ids}, read_journal_row,
                                    sql::Caching::uncached);
    if (!journal) return db_failure(journal.error());
    auto predecessor = conn_.query_rows(
        replaced_predecessor_sql, {row_.root_key, object_id}, [](const sql::Row& r) { return r.value(0); },
        sql::Caching::uncached);
    if (!predecessor) return db_failure(predecessor.error());
    const sql::Bytes* replaced = predecessor->empty() ? nullptr : std::get_if<sql::Bytes>(&predecessor->front());
    bool authority_known = true;
    if (plan_.source_authority_generation) {
      if (!sql::fits_integer(*plan_.source_authority_generation)) return refuse();
      auto known = ask(conn_, authority_known_sql,
                       {row_.root_key, static_cast<std::int64_t>(*plan_.source_authority_generation)});
      if (!known) return std::unexpected(std::move(known.error()));
      authority_known = *known;
    }

    auto conflicted = ask(conn_, conflicted_sql, {row_.root_key, row_.operation_id, object_id, sequence});
    if (!conflicted) return std::unexpected(std::move(conflicted.error()));
    // Supersession and successors have no proof yet: each answers no.
    const bool superseded_cleanly = false;
    // Asked only for a plan whose settled entries nothing else explains: the
    // proof reads the root's cancellation pages.
    std::expected<bool, StoreError> cancel_covered = false;
    const bool settled_entry =
        std::ranges::any_of(*journal, [](const JournalRow& e) { return e.status == "settled"; });
    if (settled_entry && !settled_any && !superseded_cleanly) cancel_covered = cancelled_by_directory_delete();
    if (!cancel_covered) return std::unexpected(std::move(cancel_covered.error()));
    const bool lane_ok = authority_known && lane_consistent;
    const bool coverage_ok = base_progress;

    auto stale = ask(conn_, authority_stale_sql, {row_.root_key, row_.operation_id, object_id, sequence});
    if (!stale) return std::unexpected(std::move(stale.error()));
    if (!lane_ok || !coverage_ok) return refuse();

    if (journal->empty() || journal->size() != events_.size()) return refuse();
    for (const JournalRow& entry : *journal) {
      const bool own_object = entry.local_object_id == object_id || (replaced && entry.local_object_id == *replaced);
      const bool status_ok =
          entry.status == "planned" || (entry.status == "blocked" && (*conflicted || *stale)) ||
          (entry.status == "settled" && (settled_any || superseded_cleanly || *cancel_covered));
      if (!own_object || entry.planned_operation_id != row_.operation_id || !status_ok) return refuse();
    }
    if (!sql::fits_integer(plan_.first_sequence) || journal->front().sequence <= 0 ||
        journal->front().sequence != static_cast<std::int64_t>(plan_.first_sequence) ||
        journal->back().sequence <= 0 || journal->back().sequence != sequence) {
      return refuse();
    }

    if (local_mutation_plan_sources_digest(events_, plan_.source_authority_generation) != plan_.source_facts_digest ||
        local_mutation_plan_dependencies_digest(*dependencies) != plan_.dependency_digest ||
        local_mutation_plan_stability_proof(plan_.local_object_id, plan_.first_sequence, plan_.terminal_sequence) !=
            plan_.stability_proof) {
      return refuse();
    }
    if (local_mutation_plan_idempotency_key(row_.root_key, plan_, events_, *dependencies) != row_.operation_id ||
        row_.idempotency_key != row_.operation_id) {
      return refuse();
    }
    return {};
  }

 private:
  // The plan was cancelled, untouched, by a folder delete's cancellation page
  // that lists it with its way down from the deleted folder.
  std::expected<bool, StoreError> cancelled_by_directory_delete() {
    auto root = RootKey::from(row_.root_key);
    auto operation = OperationId::from(row_.operation_id);
    if (!root || !operation) return false;
    return check_directory_delete_cancelled_source(conn_, *root, *operation, plan_);
  }

  sql::Connection& conn_;
  const TaskRow& row_;
  const std::vector<std::string>& events_;
  const TaskEnvelope& envelope_;
  const EncodedPayload& plan_;
};

std::expected<void, StoreError> certify_task(sql::Connection& conn, const TaskRow& row) {
  auto event_ids = json::read<std::vector<std::string>>(row.source_event_ids);
  auto envelope = json::read<TaskEnvelope>(row.payload);
  if (!event_ids || !envelope) return refuse();
  if (const auto* metadata = std::get_if<MetadataPayload>(&envelope->payload)) {
    if (!metadata->task.is_none()) return refuse();
    return {};
  }
  if (const auto* plan = std::get_if<EncodedPayload>(&envelope->payload)) {
    return PlanCertification(conn, row, *event_ids, *envelope, *plan).run();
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

std::expected<void, StoreError> certify_local_plan_tasks(sql::Connection& conn) {
  std::optional<std::int64_t> cursor;
  for (;;) {
    // The page is read whole and its statement released before any task's
    // own queries run.
    auto page = conn.query_rows(tasks_page_sql, {cursor}, read_task_row, sql::Caching::uncached);
    if (!page) return db_failure(page.error());
    if (page->empty()) return {};
    for (const TaskRow& row : *page) {
      cursor = row.rowid;
      if (auto r = certify_task(conn, row); !r) return r;
    }
  }
}

}  // namespace velmora::core
