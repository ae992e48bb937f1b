#include "store/echo/superseded_upload_chain.h"

#include <cstddef>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/payload_checks.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/echo/echo_receipt_facts.h"
#include "store/echo/newer_save_predecessor.h"
#include "store/echo/upload_pre_storage_retries.h"
#include "store/local_objects/replacement_continuity.h"
#include "store/local_objects/upload_lineage.h"
#include "store/operation_tasks/replacement_bind_checks.h"
#include "store/reservations/replacement_lineage_checks.h"
#include "store/reservations/superseded_chain_checks.h"
#include "store/roots/echo_lineage_checks.h"
#include "store/roots/echo_source_lookups.h"
#include "store/roots/settled_successor_update.h"

namespace velmora::core {

namespace {

constexpr std::size_t max_candidates = 16;
constexpr int max_lineage_steps = 16;
constexpr std::int64_t max_payload_bytes = 65536;

constexpr sql::ConstText plan_base = "'$.payload.LocalMutationPlanV1.base')";

// ?1 root, ?2 the cancelled upload: its object, while its latest attempt
// ended cancelled by a newer save.
constexpr std::string_view cancelled_object_sql =
    "SELECT echo.local_object_id FROM mutation_echo_expectations AS echo"
    " JOIN operation_attempts AS latest ON latest.root_key=echo.root_key AND latest.operation_id=echo.operation_id"
    " AND latest.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts AS a"
    " WHERE a.root_key=echo.root_key AND a.operation_id=echo.operation_id)"
    " WHERE echo.root_key=?1 AND echo.operation_id=?2 AND latest.state='cancelled'"
    " AND latest.failure_category IN ('local_mutation_superseded','source_superseded_before_storage')";

// ?1 root, ?2 the cancelled upload. Later echoed updates of the same object
// at the same place and base, reached through nothing but unsuppressed
// content saves of the same file with rising USNs. Ordered by key so the
// examination order does not depend on the query plan.
constexpr auto later_updates_sql = sql::ConstText(
    "SELECT later.operation_id FROM mutation_echo_expectations AS cancelled "
    "JOIN mutation_echo_expectations AS later ON later.root_key=?1 "
    "AND later.local_object_id=cancelled.local_object_id "
    "AND later.sequence BETWEEN cancelled.sequence+1 AND cancelled.sequence+16 "
    "JOIN local_observation_journal AS first ON first.root_key=?1 "
    "AND first.local_object_id=cancelled.local_object_id AND first.sequence=cancelled.sequence "
    "JOIN local_observation_journal AS last ON last.root_key=?1 "
    "AND last.local_object_id=cancelled.local_object_id AND last.sequence=later.sequence "
    "JOIN operation_tasks AS first_source ON first_source.root_key=?1 "
    "AND first_source.operation_id=first.planned_operation_id "
    "JOIN operation_tasks AS last_source ON last_source.root_key=?1 "
    "AND last_source.operation_id=last.planned_operation_id "
    "WHERE cancelled.root_key=?1 AND cancelled.operation_id=?2 "
    "AND later.expected_item_id IS cancelled.expected_item_id "
    "AND later.expected_parent_item_id IS cancelled.expected_parent_item_id "
    "AND later.expected_placement=cancelled.expected_placement "
    "AND later.authority_generation=cancelled.authority_generation "
    "AND later.expected_revision=cancelled.expected_revision AND later.expected_mutation_kind='file_update' "
    "AND later.response_state='responded' AND later.echo_state='echoed' "
    "AND later.authoritative_echo_revision>cancelled.expected_revision "
    "AND json_extract(first_source.payload,") + plan_base + "=json_extract(last_source.payload," + plan_base +
    " AND (SELECT COUNT(*) FROM local_observation_journal AS tail "
    "JOIN local_observation_journal AS previous ON previous.root_key=?1 "
    "AND previous.local_object_id=tail.local_object_id AND previous.sequence=tail.sequence-1 "
    "LEFT JOIN operation_tasks AS tail_plan ON tail_plan.root_key=?1 "
    "AND tail_plan.operation_id=tail.planned_operation_id "
    "WHERE tail.root_key=?1 AND tail.local_object_id=cancelled.local_object_id "
    "AND tail.sequence>cancelled.sequence AND tail.sequence<=later.sequence "
    "AND tail.source='watcher_scan' AND tail.kind='content_modified' "
    "AND tail.status IN ('pending','coalesced','planned','settled') "
    "AND tail.suppression_key IS NULL AND tail.suppression_operation_id IS NULL "
    "AND tail.observed_platform_key=first.observed_platform_key "
    "AND tail.observed_generation=first.observed_generation "
    "AND tail.observed_creation_evidence=first.observed_creation_evidence "
    "AND tail.observed_journal_id IS first.observed_journal_id "
    "AND tail.observed_usn>0 AND tail.observed_usn>previous.observed_usn "
    "AND tail.after_placement=cancelled.expected_placement "
    "AND (tail.before_placement IS NULL OR tail.before_placement=cancelled.expected_placement) "
    "AND (tail.planned_operation_id IS NULL OR (tail_plan.intent='reconcile_local_observation' "
    "AND json_extract(tail_plan.payload," + plan_base + "=json_extract(first_source.payload," + plan_base +
    ")))=later.sequence-cancelled.sequence "
    "ORDER BY later.operation_id LIMIT 17";

// ?1 root, ?2 the cancelled upload, ?3 the later update: the echoes of the
// object strictly between the two.
constexpr std::string_view intermediate_echoes_sql =
    "SELECT middle.operation_id FROM mutation_echo_expectations AS cancelled"
    " JOIN mutation_echo_expectations AS later ON later.root_key=?1 AND later.operation_id=?3"
    " JOIN mutation_echo_expectations AS middle ON middle.root_key=?1"
    " AND middle.local_object_id=cancelled.local_object_id"
    " AND middle.sequence>cancelled.sequence AND middle.sequence<later.sequence"
    " WHERE cancelled.root_key=?1 AND cancelled.operation_id=?2 ORDER BY middle.operation_id LIMIT 17";

// ?1 root, ?2 the cancelled upload, ?3 the payload size bound. The upload
// leased once and cancelled by the next save of its own observation, and a
// later echoed update of that object planned on the same base.
constexpr auto replanned_sql = sql::ConstText(
    "SELECT upload.payload,source.payload,later.operation_id FROM mutation_echo_expectations AS cancelled "
    "JOIN operation_tasks AS upload ON upload.root_key=?1 AND upload.operation_id=cancelled.operation_id "
    "JOIN local_observation_journal AS entry ON entry.root_key=?1 "
    "AND entry.local_object_id=cancelled.local_object_id AND entry.sequence=cancelled.sequence "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=?1 "
    "AND dependency.operation_id=upload.operation_id "
    "JOIN operation_tasks AS source ON source.root_key=?1 "
    "AND source.operation_id=dependency.depends_on_operation_id AND source.operation_id=entry.planned_operation_id "
    "JOIN operation_attempts AS first ON first.root_key=?1 AND first.operation_id=upload.operation_id "
    "AND first.attempt_number=1 "
    "JOIN operation_attempts AS consumed ON consumed.root_key=?1 AND consumed.operation_id=source.operation_id "
    "AND consumed.attempt_number=0 "
    "JOIN mutation_echo_expectations AS later ON later.root_key=?1 "
    "AND later.local_object_id=cancelled.local_object_id "
    "AND later.sequence>cancelled.sequence AND later.sequence<=cancelled.sequence+16 "
    "JOIN local_observation_journal AS later_entry ON later_entry.root_key=?1 "
    "AND later_entry.local_object_id=later.local_object_id AND later_entry.sequence=later.sequence "
    "JOIN operation_tasks AS later_source ON later_source.root_key=?1 "
    "AND later_source.operation_id=later_entry.planned_operation_id "
    "WHERE cancelled.root_key=?1 AND cancelled.operation_id=?2 "
    "AND cancelled.expected_mutation_kind='file_update' AND cancelled.expected_item_kind='file' "
    "AND cancelled.response_state='pending' AND cancelled.scan_state='pending' "
    "AND cancelled.echo_state='pending' AND cancelled.authoritative_echo_revision IS NULL "
    "AND upload.intent='upload_content' AND upload.executor_family='transfer' "
    "AND upload.priority='p3_user_mutation' AND upload.source_event_ids=json_array(entry.event_id) "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS d WHERE d.root_key=?1 "
    "AND d.operation_id=upload.operation_id)=1 "
    "AND length(CAST(upload.payload AS BLOB))<=?3 AND length(CAST(source.payload AS BLOB))<=?3 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS a WHERE a.root_key=?1 "
    "AND a.operation_id=upload.operation_id AND a.attempt_number>1) "
    "AND first.state='cancelled' AND first.failure_category='local_mutation_superseded' "
    "AND first.lease_generation>0 AND first.started_unix_ms>0 AND first.retry_count=0 "
    "AND first.checkpoint_revision=0 "
    "AND NOT EXISTS(SELECT 1 FROM operation_attempts AS a WHERE a.root_key=?1 "
    "AND a.operation_id=upload.operation_id AND a.checkpoint_revision<>0) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts AS r WHERE r.root_key=?1 AND r.operation_id=upload.operation_id) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS t WHERE t.root_key=?1 "
    "AND t.operation_id=upload.operation_id) "
    "AND source.intent='reconcile_local_observation' AND source.executor_family='metadata' "
    "AND EXISTS(SELECT 1 FROM json_each(source.source_event_ids) AS listed WHERE listed.value=entry.event_id) "
    "AND consumed.state='succeeded' AND consumed.lease_generation IS NULL AND consumed.checkpoint_revision=0 "
    "AND entry.source='watcher_scan' AND entry.kind='content_modified' AND entry.status='planned' "
    "AND entry.suppression_operation_id IS NULL AND entry.after_placement=cancelled.expected_placement "
    "AND later.expected_mutation_kind='file_update' AND later.expected_item_kind='file' "
    "AND later.expected_item_id IS cancelled.expected_item_id "
    "AND later.expected_parent_item_id IS cancelled.expected_parent_item_id "
    "AND later.expected_placement=cancelled.expected_placement "
    "AND later.authority_generation=cancelled.authority_generation "
    "AND later.expected_revision=cancelled.expected_revision "
    "AND later.response_state='responded' AND later.echo_state='echoed' "
    "AND later.authoritative_echo_revision>cancelled.expected_revision "
    "AND json_extract(later_source.payload,") + plan_base + "=json_extract(source.payload," + plan_base +
    " ORDER BY later.sequence,later.operation_id LIMIT 17";

sql::Result<std::string> read_text(const sql::Row& row) { return row.text(0); }

struct ReplannedRow {
  std::string upload_payload;
  std::string source_payload;
  std::string later_operation_id;
};

sql::Result<ReplannedRow> read_replanned(const sql::Row& row) {
  ReplannedRow r;
  return sql::RowColumns(row)(r.upload_payload)(r.source_payload)(r.later_operation_id).finish(std::move(r));
}

std::unexpected<StoreError> checks_failed(std::string_view what) {
  return std::unexpected(invalid_stored_data_at_load(std::string(what)));
}

std::unexpected<StoreError> read_failed(const sql::DatabaseError& e) {
  return std::unexpected(store_db_failure(StoreOperation::load, e));
}

class ChainResolution {
 public:
  ChainResolution(StateStore& store, const RootKey& root, std::string_view operation_id)
      : store_(store), conn_(store.connection()), root_(root), operation_id_(operation_id) {}

  std::expected<bool, StoreError> run() {
    auto shortcut = followup_superseded_before_storage();
    if (!shortcut || *shortcut) return shortcut;

    auto object = sql::optional_row(conn_.query_single_row(cancelled_object_sql, {root_.view(), operation_id_},
                                                           [](const sql::Row& r) { return r.blob(0); },
                                                           sql::Caching::uncached));
    if (!object) return read_failed(object.error());
    if (!*object) return false;
    object_ = **object;

    auto retried = classify_upload_pre_storage_retries(conn_, root_.view(), operation_id_, PreStorageTail::superseded);
    if (!retried) return checks_failed("pre-storage retry classification");
    if (*retried) return later_echoed_update();
    return replanned_upload();
  }

 private:
  // A namespace follow-up upload whose later attempts ended cancelled before
  // storage has nothing left to wait for.
  std::expected<bool, StoreError> followup_superseded_before_storage() {
    auto followup = check_namespace_content_followup_upload(conn_, root_.view(), operation_id_);
    if (!followup) return checks_failed("namespace follow-up upload check");
    if (!*followup) return false;
    auto retried = classify_upload_pre_storage_retries(conn_, root_.view(), operation_id_, PreStorageTail::superseded);
    if (!retried) return checks_failed("pre-storage retry classification");
    return *retried;
  }

  // Whether the update settled: its echo's receipt facts when no bind
  // obligation carries it, or its completed bind.
  std::expected<bool, StoreError> update_settled(const std::string& operation_id) {
    auto state = load_bind_obligation_state(store_, root_, operation_id);
    if (!state) return std::unexpected(std::move(state.error()));
    auto id = OperationId::from(operation_id);
    if (!id) return checks_failed("echo operation id");
    if (!*state) {
      auto facts = load_echo_receipt_facts(store_, root_, *id, false);
      if (!facts) return std::unexpected(std::move(facts.error()));
      return facts->has_value();
    }
    if (**state != "completed") return false;
    return check_upload_replacement_bind(store_, root_, *id, false, true);
  }

  std::expected<bool, StoreError> later_echoed_update() {
    auto later = conn_.query_rows(later_updates_sql.view(), {root_.view(), operation_id_}, read_text,
                                  sql::Caching::uncached);
    if (!later) return read_failed(later.error());
    if (later->size() > max_candidates) return false;
    for (const std::string& candidate : *later) {
      auto settled = update_settled(candidate);
      if (!settled) return settled;
      if (!*settled) continue;
      auto accounted = intermediates_accounted_for(candidate);
      if (!accounted || *accounted) return accounted;
    }
    return replanned_upload();
  }

  // Every echo between the cancelled upload and the later update was never
  // run, was itself superseded before storage, or settled.
  std::expected<bool, StoreError> intermediates_accounted_for(const std::string& later) {
    auto middle = conn_.query_rows(intermediate_echoes_sql, {root_.view(), operation_id_, later}, read_text,
                                   sql::Caching::uncached);
    if (!middle) return read_failed(middle.error());
    if (middle->size() > max_candidates) return false;
    bool all = true;
    for (const std::string& echo : *middle) {
      // Each test runs for each echo so that their failures surface in order.
      auto untouched = first_attempt_untouched(conn_, root_.view(), echo);
      if (!untouched) return std::unexpected(std::move(untouched.error()));
      auto retried = classify_upload_pre_storage_retries(conn_, root_.view(), echo, PreStorageTail::superseded);
      if (!retried) return checks_failed("pre-storage retry classification");
      auto covered = update_settled(echo);
      if (!covered) return covered;
      all = all && (*untouched || *retried || *covered);
    }
    return all;
  }

  std::expected<bool, StoreError> replanned_upload() {
    auto rows = conn_.query_rows(replanned_sql.view(), {root_.view(), operation_id_, max_payload_bytes},
                                 read_replanned, sql::Caching::uncached);
    if (!rows) return read_failed(rows.error());
    if (rows->size() > max_candidates) return false;
    for (const ReplannedRow& row : *rows) {
      auto upload = json::read<StoredOperationPayloadEnvelope>(row.upload_payload);
      if (!upload) return checks_failed("superseded upload payload");
      auto source = json::read<StoredOperationPayloadEnvelope>(row.source_payload);
      if (!source) return checks_failed("superseded upload source plan");
      const auto* u = std::get_if<UploadContentPayloadV1>(&upload->payload);
      const auto* plan = std::get_if<EncodedPayload>(&source->payload);
      if (u == nullptr || plan == nullptr || !replanned_payloads_agree(*u, *plan)) continue;
      auto still = upload_snapshot_still_matches(
          conn_, root_.view(), operation_id_,
          SupersededUploadFacts{plan->local_object_id, u, plan->source_authority_generation});
      if (!still) return std::unexpected(std::move(still.error()));
      if (!*still) continue;
      auto id = OperationId::from(row.later_operation_id);
      if (!id) return checks_failed("later update id");
      auto facts = load_echo_receipt_facts(store_, root_, *id, false);
      if (!facts) return std::unexpected(std::move(facts.error()));
      if (*facts) return true;
    }
    return settled_successor_upload();
  }

  // A later save of the same file settled the content on the same base, and
  // its upload is still bound to what it sent.
  std::expected<bool, StoreError> settled_successor_upload() {
    auto superseded = upload_source_supersession_state(store_, root_, operation_id_);
    if (!superseded) return checks_failed("upload source supersession");
    if (!*superseded) return replacement_lineage();
    auto id = OperationId::from(operation_id_);
    if (!id) return checks_failed("superseded upload id");
    auto successor = find_later_update_echo(store_, root_, *id);
    if (!successor) return std::unexpected(std::move(successor.error()));
    if (!*successor) return replacement_lineage();
    return binding_holds(**successor, "successor upload binding");
  }

  std::expected<bool, StoreError> binding_holds(const std::string& operation_id, std::string_view what) {
    auto id = OperationId::from(operation_id);
    if (!id) return checks_failed(what);
    auto bound = upload_mutation_binding_matches(store_, root_, *id, false);
    if (!bound) return checks_failed(what);
    return *bound;
  }

  // The upload planned from the object's current save, none, or the lineage
  // lookup's failure as invalid stored data.
  std::expected<std::optional<std::string>, StoreError> current_save_upload(const LocalObjectId& object) {
    auto upload = find_content_observation_upload(conn_, root_.view(), object, std::nullopt, {});
    if (!upload) return checks_failed("object lineage upload");
    return std::move(*upload);
  }

  // The cancelled upload is the object's current superseded save, and the
  // file was then replaced in place (perhaps several times) until a
  // replacing file's completed bind carried the same base forward. Each
  // replacing file on the way was itself saved over, or is an untouched copy.
  std::expected<bool, StoreError> replacement_lineage() {
    auto origin = LocalObjectId::from_bytes(object_);
    if (!origin) return false;
    auto own = current_save_upload(*origin);
    if (!own) return std::unexpected(std::move(own.error()));
    if (!*own || **own != operation_id_) return false;
    LocalObjectId walked = *origin;
    for (int step = 0; step < max_lineage_steps; ++step) {
      auto child_bytes = sql::optional_row(find_in_place_successor(conn_, root_, walked));
      if (!child_bytes) return read_failed(child_bytes.error());
      if (!*child_bytes) return false;
      auto child = LocalObjectId::from_bytes(**child_bytes);
      if (!child) return checks_failed("replacing object id");
      auto bind = sql::optional_row(find_completed_bind_with_base(conn_, root_, *child, *origin));
      if (!bind) return read_failed(bind.error());
      if (*bind) {
        auto bound = binding_holds(**bind, "replacement bind upload binding");
        if (!bound || !*bound) return bound;
        return completed_bind_covers_lineage(conn_, root_.view(), **bind, *origin);
      }
      auto saved = current_save_upload(*child);
      if (!saved) return std::unexpected(std::move(saved.error()));
      if (!*saved) {
        auto copy = successor_is_untouched_copy(conn_, root_.view(), walked, *child);
        if (!copy || !*copy) return copy;
      }
      walked = *child;
    }
    return false;
  }

  // The upload and its plan describe one content update of the cancelled
  // echo's linked file, on the base the upload expects.
  bool replanned_payloads_agree(const UploadContentPayloadV1& u, const EncodedPayload& plan) const {
    if (!upload_size_within_mode_limit(u) || u.unlinked_file_create || u.namespace_content_followup) return false;
    if (!validate_encoded_payload(plan) || plan.draft_intent != LocalMutationKind::update_content ||
        plan.object_kind != ItemKind::file) {
      return false;
    }
    const auto& bytes = plan.local_object_id.bytes();
    if (object_.size() != bytes.size() || !std::equal(object_.begin(), object_.end(), bytes.begin())) return false;
    const auto& p = u.snapshot_provenance;
    if (plan.terminal_sequence != p.sequence || plan.identity_generation != p.platform_identity_generation ||
        p.local_object_id != plan.local_object_id) {
      return false;
    }
    if (!plan.base || plan.base->revision != u.expected_revision) return false;
    const auto* linked = std::get_if<LinkedLane>(&plan.lane);
    return linked != nullptr && linked->stable_item_id == u.expected_item_id;
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  std::string_view operation_id_;
  sql::Bytes object_;
};

}  // namespace

std::expected<bool, StoreError> resolve_superseded_upload_chain(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id) {
  return ChainResolution(store, root_key, operation_id).run();
}

}  // namespace velmora::core
