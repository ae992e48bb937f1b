#include "store/echo/namespace_source_certification.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "model/invariant.h"
#include "model/json/codec.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/echo/echo_receipt_facts.h"
#include "store/echo/superseded_upload_chain.h"
#include "store/echo/upload_pre_storage_retries.h"
#include "store/local_objects/handoff_source_check.h"
#include "store/local_objects/replacement_echo_sources.h"
#include "store/operation_tasks/replacement_bind_checks.h"
#include "store/operation_tasks/upload_source_plan.h"
#include "store/reservations/echo_local_object.h"
#include "store/roots/echo_source_lookups.h"

namespace velmora::core {

namespace {

// 32 echoes is the largest history certified; the 33rd row only shows the
// overflow.
constexpr std::size_t max_echoes = 32;
constexpr std::size_t max_created_events = 32;

constexpr std::string_view echo_list_sql =
    "SELECT e.operation_id, e.expected_mutation_kind FROM local_objects o"
    " JOIN mutation_echo_expectations e ON e.root_key=o.root_key AND e.local_object_id=o.local_object_id"
    " WHERE o.root_key=?1 AND o.local_object_id=?2 ORDER BY e.sequence LIMIT 33";

constexpr std::string_view echo_entry_join =
    " JOIN local_observation_journal j ON j.root_key=e.root_key AND j.local_object_id=e.local_object_id"
    "  AND j.sequence=e.sequence";

const std::string handoff_row_sql =
    "SELECT h.mutation_operation_id, j.event_id, j.sequence FROM mutation_echo_handoffs h"
    " JOIN mutation_echo_expectations e ON e.root_key=h.root_key AND e.operation_id=h.source_operation_id" +
    std::string(echo_entry_join) + " WHERE h.root_key=?1 AND h.source_operation_id=?2";

const std::string echo_entry_sql = "SELECT j.event_id, j.sequence FROM mutation_echo_expectations e" +
                                   std::string(echo_entry_join) + " WHERE e.root_key=?1 AND e.operation_id=?2";

const std::string planned_source_sql =
    "SELECT t.operation_id, t.source_event_ids, e.sequence FROM mutation_echo_expectations e" +
    std::string(echo_entry_join) +
    " JOIN operation_tasks t ON t.root_key=e.root_key AND t.operation_id=j.planned_operation_id"
    " WHERE e.root_key=?1 AND e.operation_id=?2";

// The echo's source plan with whether the object still holds the echoed
// base (a comparison with NULL counts as unequal) and still sits at the
// echo's placement (NULL when the echo has none, which fails the read).
const std::string source_facts_sql =
    "SELECT t.operation_id, t.source_event_ids, e.sequence,"
    " COALESCE(o.base_remote_revision=e.authoritative_echo_revision AND o.base_content_version=r.content_version"
    "  AND o.base_content_size=s.size AND lower(o.base_fingerprint)=lower(hex(s.checksum)), 0),"
    " e.expected_placement=o.current_placement, e.expected_placement"
    " FROM mutation_echo_expectations e"
    " JOIN local_objects o ON o.root_key=e.root_key AND o.local_object_id=e.local_object_id"
    " JOIN mutation_receipts r ON r.root_key=e.root_key AND r.operation_id=e.operation_id"
    " JOIN stable_content_snapshots s ON s.root_key=e.root_key AND s.local_object_id=e.local_object_id"
    "  AND s.sequence=e.sequence" +
    std::string(echo_entry_join) +
    " JOIN operation_tasks t ON t.root_key=e.root_key AND t.operation_id=j.planned_operation_id"
    " WHERE e.root_key=?1 AND e.operation_id=?2 AND e.expected_mutation_kind=?3"
    " AND e.sequence<o.local_change_sequence AND s.platform_key=o.platform_key"
    " AND s.platform_identity_generation=o.platform_identity_generation"
    " AND s.creation_evidence=o.creation_evidence AND s.journal_id=o.journal_id"
    " AND s.observed_usn>0 AND s.observed_usn<o.observed_usn LIMIT 1";

// A namespace echo of the same object whose journal entry left exactly the
// given placement; ?5 NULL asks for no order between the two echoes.
const std::string moved_away_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations e" + std::string(echo_entry_join) +
    " WHERE e.root_key=?1 AND e.operation_id=?2 AND e.local_object_id=?3 AND j.before_placement=?4"
    " AND (?5 IS NULL OR e.sequence>?5))";

// The scan observations a file creation's upload was planned from, backed by
// the snapshot it uploaded.
constexpr std::string_view created_events_sql =
    "SELECT j.event_id FROM local_observation_journal j"
    " WHERE j.root_key=?1 AND j.local_object_id=?2 AND j.planned_operation_id=?3"
    " AND j.source IN ('initial_scan','watcher_scan') AND j.suppression_key IS NULL"
    " AND j.kind IN ('created','metadata_modified','content_modified') AND j.status='planned'"
    " AND j.suppression_operation_id IS NULL"
    " AND EXISTS(SELECT 1 FROM stable_content_snapshots s"
    "  JOIN mutation_echo_expectations e ON e.root_key=s.root_key AND e.local_object_id=s.local_object_id"
    "   AND e.sequence=s.sequence"
    "  JOIN local_observation_journal src ON src.root_key=s.root_key AND src.local_object_id=s.local_object_id"
    "   AND src.sequence=s.sequence"
    "  WHERE s.root_key=j.root_key AND s.local_object_id=j.local_object_id"
    "  AND e.expected_mutation_kind='file_create' AND e.sequence>j.sequence"
    "  AND e.operation_id=j.planned_operation_id AND src.planned_operation_id=e.operation_id"
    "  AND src.kind IN ('metadata_modified','content_modified') AND src.status='settled'"
    "  AND j.observed_platform_key=s.platform_key AND j.observed_generation=s.platform_identity_generation"
    "  AND j.observed_creation_evidence=s.creation_evidence AND j.observed_journal_id=s.journal_id"
    "  AND j.observed_usn>0 AND j.observed_usn<=s.observed_usn AND j.observed_size=s.size"
    "  AND j.observed_modified_100ns=s.modified_100ns AND j.after_placement=src.after_placement"
    "  AND EXISTS(SELECT 1 FROM local_observation_journal c WHERE c.root_key=j.root_key"
    "   AND c.local_object_id=j.local_object_id AND c.kind='created' AND c.status='planned'"
    "   AND c.sequence<=j.sequence AND c.planned_operation_id=e.operation_id AND c.suppression_operation_id IS NULL"
    "   AND c.observed_platform_key=s.platform_key AND c.observed_generation=s.platform_identity_generation"
    "   AND c.observed_creation_evidence=s.creation_evidence AND c.observed_journal_id=s.journal_id"
    "   AND c.observed_usn>0 AND c.observed_usn<=j.observed_usn AND c.observed_size=s.size"
    "   AND c.observed_modified_100ns=s.modified_100ns AND c.after_placement=src.after_placement))"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal b WHERE b.root_key=j.root_key"
    "  AND b.local_object_id=j.local_object_id AND b.sequence<j.sequence"
    "  AND b.planned_operation_id=j.planned_operation_id AND b.observed_usn>j.observed_usn)"
    " ORDER BY j.sequence LIMIT 33";

struct EchoRow {
  std::string operation_id;
  std::string kind;
};

struct SourceFacts {
  EchoSourcePlan plan;
  bool base_equal = false;
  bool placement_equal = false;
  std::optional<std::string> expected_placement;
};

using Outcome = std::expected<bool, StoreError>;  // false: not certified

StoreError load_failure(const sql::DatabaseError& e) { return store_db_failure(StoreOperation::load, e); }

class Certification {
 public:
  Certification(StateStore& store, const RootKey& root_key, const LocalObjectId& object, bool widened)
      : store_(store), root_(root_key), object_(object), widened_(widened) {}

  std::expected<std::optional<NamespaceSourceCertificate>, StoreError> run() {
    if (auto f = find_followup(); !f) return std::unexpected(std::move(f.error()));
    auto echoes = store_.connection().query_rows(
        echo_list_sql, {root_.view(), object_.bytes()}, [](const sql::Row& row) -> sql::Result<EchoRow> {
          EchoRow r;
          return sql::RowColumns(row)(r.operation_id)(r.kind).finish(std::move(r));
        });
    if (!echoes) return std::unexpected(load_failure(echoes.error()));
    if (echoes->size() > max_echoes) return std::nullopt;
    if (auto s = find_settled_sources(*echoes); !s) return std::unexpected(std::move(s.error()));
    for (std::size_t i = 0; i < echoes->size(); ++i) {
      auto certified = certify_echo((*echoes)[i], i + 1 == echoes->size());
      if (!certified) return std::unexpected(std::move(certified.error()));
      if (!*certified) return std::nullopt;
    }
    return std::optional<NamespaceSourceCertificate>(std::move(out_));
  }

 private:
  bool is_namespace(const std::string& kind) const { return kind == "rename" || kind == "move"; }

  std::expected<void, StoreError> find_followup() {
    if (!widened_) return {};
    auto found = superseded_namespace_followup_upload(store_, root_, object_);
    if (!found) return std::unexpected(invalid_stored_data_at_load("superseded namespace follow-up lookup"));
    if (*found) {
      invariant((*found)->upload.namespace_content_followup.has_value(), "certified namespace source");
      followup_ = std::move(**found);
    }
    return {};
  }

  const NamespaceContentFollowupV1& followup() const { return *followup_->upload.namespace_content_followup; }

  // Only a history that ends in a rename or move consults the hand-offs.
  std::expected<void, StoreError> find_settled_sources(const std::vector<EchoRow>& echoes) {
    if (followup_ || echoes.empty() || !is_namespace(echoes.back().kind)) return {};
    for (const auto& echo : echoes) {
      if (!is_namespace(echo.kind)) continue;
      auto settled = handoff_source_is_settled(store_, root_, echo.operation_id, false);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (*settled) settled_.push_back(echo.operation_id);
    }
    return {};
  }

  bool settled_source(const std::string& operation_id) const {
    return std::find(settled_.begin(), settled_.end(), operation_id) != settled_.end();
  }

  Outcome certify_echo(const EchoRow& echo, bool last) {
    if (settled_source(echo.operation_id)) return through_handoff(echo);
    if (followup_ && (echo.operation_id == followup_->operation_id ||
                      echo.operation_id == followup().namespace_source_operation_id))
      return through_followup(echo);
    // Both the retried tail and the superseded chain start from an upload
    // whose later attempts ended cancelled before storing anything.
    auto classified = classify_upload_pre_storage_retries(store_.connection(), root_.view(), echo.operation_id,
                                                          PreStorageTail::superseded);
    if (!classified) return std::unexpected(invalid_stored_data_at_load("pre-storage retry classification"));
    if (*classified && widened_ && last) return through_retried_tail(echo);
    if (*classified) {
      auto chain = resolve_superseded_upload_chain(store_, root_, echo.operation_id);
      if (!chain) return std::unexpected(std::move(chain.error()));
      if (*chain) return through_superseded_chain(echo);
    }
    return directly(echo, last);
  }

  Outcome through_handoff(const EchoRow& echo) {
    struct Row {
      std::string mutation_operation_id, event_id;
      std::int64_t sequence = 0;
    };
    auto row = store_.connection().query_single_row(
        handoff_row_sql, {root_.view(), echo.operation_id}, [](const sql::Row& r) -> sql::Result<Row> {
          Row out;
          return sql::RowColumns(r)(out.mutation_operation_id)(out.event_id)(out.sequence).finish(std::move(out));
        });
    if (!row) return std::unexpected(load_failure(row.error()));
    out_.operation_ids.push_back(echo.operation_id);
    out_.operation_ids.push_back(std::move(row->mutation_operation_id));
    out_.event_ids.push_back(std::move(row->event_id));
    out_.sequences.push_back(row->sequence);
    return true;
  }

  Outcome through_followup(const EchoRow& echo) {
    auto row = store_.connection().query_single_row(
        echo_entry_sql, {root_.view(), echo.operation_id},
        [](const sql::Row& r) -> sql::Result<std::pair<std::string, std::int64_t>> {
          std::pair<std::string, std::int64_t> out;
          return sql::RowColumns(r)(out.first)(out.second).finish(std::move(out));
        });
    if (!row) return std::unexpected(load_failure(row.error()));
    out_.operation_ids.push_back(echo.operation_id);
    if (echo.operation_id == followup().namespace_source_operation_id)
      out_.operation_ids.push_back(followup().namespace_target_operation_id);
    out_.event_ids.push_back(std::move(row->first));
    out_.sequences.push_back(row->second);
    return true;
  }

  Outcome through_retried_tail(const EchoRow& echo) {
    auto plan = load_echo_source_plan(store_, root_, echo.operation_id);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (!*plan) return false;
    return append_planned(echo, **plan, {});
  }

  Outcome through_superseded_chain(const EchoRow& echo) {
    auto plan = store_.connection().query_single_row(planned_source_sql, {root_.view(), echo.operation_id},
                                                     read_echo_source_plan);
    if (!plan) return std::unexpected(load_failure(plan.error()));
    return append_planned(echo, *plan, {});
  }

  Outcome append_planned(const EchoRow& echo, const EchoSourcePlan& plan, std::vector<std::string> created) {
    auto events = json::read<std::vector<std::string>>(plan.source_event_ids);
    if (!events) return std::unexpected(invalid_stored_data_at_load("source event ids"));
    out_.operation_ids.push_back(echo.operation_id);
    out_.operation_ids.push_back(plan.operation_id);
    for (auto& e : created) out_.event_ids.push_back(std::move(e));
    for (auto& e : *events) out_.event_ids.push_back(std::move(e));
    out_.sequences.push_back(plan.sequence);
    return true;
  }

  // Admission by kind and bind state.
  Outcome admitted(const EchoRow& echo) {
    if (echo.kind == "file_create") return load_echo_local_object(store_, root_, echo.operation_id, std::nullopt);
    auto state = load_bind_obligation_state(store_, root_, echo.operation_id);
    if (!state) return std::unexpected(std::move(state.error()));
    auto operation = OperationId::from(echo.operation_id);
    if (!operation) return std::unexpected(invalid_stored_data_at_load("echo operation id"));
    if (!*state) {
      auto facts = load_echo_receipt_facts(store_, root_, *operation, false);
      if (!facts) return std::unexpected(std::move(facts.error()));
      if (!*facts) return false;
    } else if (**state == "completed") {
      auto bound = check_upload_replacement_bind(store_, root_, *operation, true, true);
      if (!bound || !*bound) return bound;
    } else {
      return false;
    }
    return load_upload_source_plan(store_, root_, *operation);
  }

  std::expected<std::optional<SourceFacts>, StoreError> source_facts(const EchoRow& echo) {
    auto row = sql::optional_row(store_.connection().query_single_row(
        source_facts_sql, {root_.view(), echo.operation_id, echo.kind},
        [](const sql::Row& r) -> sql::Result<SourceFacts> {
          SourceFacts f;
          return sql::RowColumns(r)(f.plan.operation_id)(f.plan.source_event_ids)(f.plan.sequence)(f.base_equal)(
                     f.placement_equal)(f.expected_placement)
              .finish(std::move(f));
        }));
    if (!row) return std::unexpected(load_failure(row.error()));
    return std::move(*row);
  }

  // An echo that is no longer at the object's placement must have been
  // carried away by a namespace echo of the same object leaving exactly it.
  Outcome moved_away(const SourceFacts& facts) {
    const auto left = [&](const std::string& namespace_operation, std::optional<std::int64_t> after) -> Outcome {
      auto found = store_.connection().query_i64(
          moved_away_sql, {root_.view(), namespace_operation, object_.bytes(), facts.expected_placement, after});
      if (!found) return std::unexpected(load_failure(found.error()));
      return *found != 0;
    };
    if (followup_) return left(followup().namespace_source_operation_id, std::nullopt);
    for (const auto& source : settled_) {
      auto r = left(source, facts.plan.sequence);
      if (!r || *r) return r;
    }
    return false;
  }

  Outcome directly(const EchoRow& echo, bool last) {
    auto admit = admitted(echo);
    if (!admit || !*admit) return admit;
    auto facts = source_facts(echo);
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (!*facts) return false;
    if (!(*facts)->placement_equal) {
      if (!(*facts)->base_equal) return false;
      auto moved = moved_away(**facts);
      if (!moved || !*moved) return moved;
    }
    if (last && !(*facts)->base_equal) return false;
    std::vector<std::string> created;
    if (echo.kind == "file_create") {
      auto listed = store_.connection().query_rows(created_events_sql,
                                                   {root_.view(), object_.bytes(), echo.operation_id},
                                                   [](const sql::Row& r) { return r.text(0); });
      if (!listed) return std::unexpected(load_failure(listed.error()));
      if (listed->size() > max_created_events) return false;
      created = std::move(*listed);
    }
    return append_planned(echo, (*facts)->plan, std::move(created));
  }

  StateStore& store_;
  const RootKey& root_;
  const LocalObjectId& object_;
  const bool widened_;
  std::optional<SupersededFollowupUpload> followup_;
  std::vector<std::string> settled_;
  NamespaceSourceCertificate out_;
};

}  // namespace

std::expected<std::optional<NamespaceSourceCertificate>, StoreError> certify_namespace_source(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id, bool allow_superseded_upload) {
  return Certification(store, root_key, local_object_id, allow_superseded_upload).run();
}

}  // namespace velmora::core
