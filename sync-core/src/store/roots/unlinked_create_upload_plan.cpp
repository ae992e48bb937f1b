#include "store/roots/unlinked_create_upload_plan.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "model/item_state/temporary_file_name.h"
#include "model/operation/definition.h"
#include "model/operation/echo_placement_text.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_release.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/db/store_step_label.h"
#include "store/item_runtime/reservation_parent.h"
#include "store/observations/unlinked_create_upload_payload.h"
#include "store/operation_tasks/dispatch_lookups.h"
#include "store/operation_tasks/upload_checksum_rule.h"
#include "store/reservations/local_object_name_reservation.h"
#include "store/roots/blocked_unlinked_create_check.h"
#include "store/roots/listing_rows.h"
#include "store/roots/parent_folder_certification.h"
#include "store/roots/target_placement.h"
#include "store/roots/upload_candidate_queries.h"
#include "store/roots/upload_source_certification.h"

namespace velmora::core {

namespace {

// Shapes of an upload attempt that may still lead to the create: not
// started, waiting to retry after a transient failure, or running.
constexpr sql::ConstText replayable_attempt =
    " ((attempt.state IN ('pending','runnable') AND attempt.lease_generation IS NULL"
    " AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL AND attempt.retry_count=0"
    " AND attempt.checkpoint_revision=0 AND attempt.failure_category IS NULL)"
    " OR (attempt.state='waiting_retry' AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL"
    " AND attempt.finished_unix_ms IS NULL AND attempt.failure_category IN ('interrupted','offline','retryable')"
    " AND (attempt.failure_category='interrupted' OR attempt.retry_count>0))"
    " OR (attempt.state='running' AND attempt.attempt_number>0 AND attempt.lease_generation>0"
    " AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NULL"
    " AND attempt.failure_category IS NULL AND attempt.not_before_unix_ms IS NULL))";

// The parent the create was planned under still stands: the owner scope
// root at "/" over the sync root folder, or the plannable folder the
// placement names, linked to the echo's parent item.
constexpr auto replay_parent_stands =
    " ((json_extract(object.current_placement,'$.stable_parent.kind')='root_anchor'"
    " AND EXISTS(SELECT 1 FROM scope_root_identities AS anchor"
    " JOIN sync_tree_items AS anchor_tree ON anchor_tree.root_key=anchor.root_key"
    " AND anchor_tree.item_id=anchor.item_id AND anchor_tree.scope_id=anchor.scope_id"
    " JOIN sync_scopes AS anchor_scope ON anchor_scope.root_key=anchor.root_key"
    " AND anchor_scope.scope_id=anchor.scope_id"
    " JOIN root_authority_generations AS generation ON generation.root_key=authority.root_key"
    " AND generation.authority_generation=authority.active_authority_generation"
    " WHERE anchor.root_key=object.root_key AND anchor.item_id=echo.expected_parent_item_id"
    " AND anchor_tree.kind='folder' AND anchor_tree.tombstone=0 AND anchor_scope.virtual_path='/'"
    " AND anchor_scope.role='owner' AND lower(hex(generation.root_directory_identity))"
    "=json_extract(object.current_placement,'$.stable_parent.platform_key')))"
    " OR (json_extract(object.current_placement,'$.stable_parent.kind')='platform_directory'"
    " AND EXISTS(SELECT 1" +
    parent_folder_sql::plannable_folder_joins +
    " WHERE parent.root_key=object.root_key"
    " AND lower(hex(parent.platform_key))=json_extract(object.current_placement,'$.stable_parent.platform_key')"
    " AND parent.creation_evidence=json_extract(object.current_placement,'$.stable_parent.creation_100ns')"
    " AND parent.linked_item_id=echo.expected_parent_item_id AND" +
    parent_folder_sql::plannable_folder_conditions + ")))";

constexpr auto replayable_upload_text =
    "SELECT upload.payload,echo.client_mutation_id,echo.expected_parent_item_id,object.current_size,"
    "object.current_modified_100ns,object.creation_evidence,object.observed_usn FROM local_objects AS object"
    " JOIN local_observation_journal AS journal ON journal.root_key=object.root_key"
    " AND journal.local_object_id=object.local_object_id AND journal.sequence=object.local_change_sequence"
    " JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=journal.root_key"
    " AND snapshot.local_object_id=journal.local_object_id AND snapshot.sequence=journal.sequence"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=journal.root_key"
    " AND echo.local_object_id=journal.local_object_id AND echo.sequence=journal.sequence AND echo.operation_id=?6"
    " JOIN operation_tasks AS upload ON upload.root_key=echo.root_key AND upload.operation_id=echo.operation_id" +
    upload_source_sql::upload_latest_attempt_join +
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3"
    " AND object.platform_identity_generation=?4 AND object.local_change_sequence=?5 AND object.current_size=?7"
    " AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='dirty'"
    " AND object.linked_item_id IS NULL AND object.linked_scope_id IS NULL"
    // The observation at the object's sequence, planned by the upload.
    " AND journal.status='planned' AND journal.planned_operation_id=echo.operation_id"
    " AND journal.observed_platform_key=object.platform_key"
    " AND journal.observed_generation=object.platform_identity_generation"
    " AND journal.observed_creation_evidence=object.creation_evidence AND journal.observed_size=object.current_size"
    " AND journal.observed_modified_100ns=object.current_modified_100ns"
    " AND journal.observed_usn IS object.observed_usn AND journal.observed_journal_id IS object.journal_id"
    " AND journal.after_placement=object.current_placement"
    " AND EXISTS(SELECT 1 FROM json_each(upload.source_event_ids) AS listed WHERE listed.value=journal.event_id)"
    " AND journal.kind IN ('created','metadata_modified','content_modified')"
    // Its snapshot, of exactly the request's bytes.
    " AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' AND snapshot.checksum=?8" +
    upload_source_sql::snapshot_records_object +
    // The create's echo, still waiting, of the checksum the upload promised.
    " AND echo.expected_mutation_kind='file_create' AND echo.expected_item_kind='file'"
    " AND echo.expected_item_id IS NULL AND echo.expected_revision IS NULL AND echo.expected_size=snapshot.size"
    " AND echo.expected_placement=object.current_placement AND echo.response_state='pending'"
    " AND echo.echo_state='pending' AND lower(echo.expected_fingerprint)=" +
    promised_upload_checksum_sql +
    " AND upload.intent='upload_content' AND upload.executor_family='transfer'"
    " AND json_extract(upload.payload,'$.payload.UploadContent.unlinked_file_create')=1 AND" + replayable_attempt +
    " AND authority.active_authority_generation=echo.authority_generation AND" + replay_parent_stands;

constexpr std::string_view upload_tag = "sync-client/create-import/file-upload/v1";
constexpr std::string_view mutation_tag = "sync-client/create-import/file-mutation/v1";
constexpr std::string_view create_precondition = "unlinked file create awaits the exact sealed snapshot";
constexpr std::string_view plan_id = "unlinked-file-create-v1";

Digest32 create_digest(std::string_view tag, const RootKey& root_key, const LocalObjectId& id,
                       std::uint64_t sequence) {
  return Sha256Writer().tag(tag).zero().text(root_key.view()).bytes(id.bytes()).u64_be(sequence).finish();
}

}  // namespace

namespace unlinked_create_plan_sql {
const std::string_view find_replayable_unlinked_create_upload = replayable_upload_text;
const std::string_view mark_object_observations_planned =
    "UPDATE local_observation_journal SET planned_operation_id=?1,status='planned' WHERE root_key=?2"
    " AND local_object_id=?3 AND status IN ('pending','coalesced') AND planned_operation_id IS NULL";
}  // namespace unlinked_create_plan_sql

std::string_view word(UnlinkedCreatePlanStage stage) noexcept {
  switch (stage) {
    case UnlinkedCreatePlanStage::candidate_lookup: return "candidate_lookup";
    case UnlinkedCreatePlanStage::candidate_miss: return "candidate_miss";
    case UnlinkedCreatePlanStage::candidate_validation: return "candidate_validation";
    case UnlinkedCreatePlanStage::parent_resolution: return "parent_resolution";
    case UnlinkedCreatePlanStage::route_resolution: return "route_resolution";
    case UnlinkedCreatePlanStage::reservation: return "reservation";
    case UnlinkedCreatePlanStage::reservation_resolution: return "reservation_resolution";
    case UnlinkedCreatePlanStage::reservation_occupied: return "reservation_occupied";
    case UnlinkedCreatePlanStage::reservation_persistence: return "reservation_persistence";
    case UnlinkedCreatePlanStage::payload_construction: return "payload_construction";
    case UnlinkedCreatePlanStage::task_construction: return "task_construction";
    case UnlinkedCreatePlanStage::plan_insertion: return "plan_insertion";
    case UnlinkedCreatePlanStage::runnable_mark: return "runnable_mark";
    case UnlinkedCreatePlanStage::journal_update: return "journal_update";
    case UnlinkedCreatePlanStage::commit: return "commit";
  }
  return "candidate_lookup";
}

std::string unlinked_create_upload_operation_id(const RootKey& root_key, const LocalObjectId& local_object_id,
                                                std::uint64_t sequence) {
  return hex_lower(create_digest(upload_tag, root_key, local_object_id, sequence));
}

Digest32 unlinked_create_mutation_digest(const RootKey& root_key, const LocalObjectId& local_object_id,
                                         std::uint64_t sequence) {
  return create_digest(mutation_tag, root_key, local_object_id, sequence);
}

namespace {

using Stage = UnlinkedCreatePlanStage;
using PlanOutcome = UnlinkedCreatePlanOutcome;
using PlanFailure = UnlinkedCreatePlanFailure;
using Planned = std::expected<PlanOutcome, PlanFailure>;

std::unexpected<PlanFailure> stop(Stage stage) { return std::unexpected(PlanFailure{stage, std::nullopt}); }
std::unexpected<PlanFailure> stop(Stage stage, StoreError cause) {
  return std::unexpected(PlanFailure{stage, std::move(cause)});
}
PlanOutcome answer(UnlinkedCreatePlanKind kind) { return PlanOutcome{kind, std::nullopt}; }

// A reservation step's failure, named by the last label the step left.
std::unexpected<PlanFailure> reservation_failure(std::optional<StoreError> cause) {
  const std::string& label = store_step_label();
  Stage stage = Stage::reservation_persistence;
  if (label == "reserve-occupied") {
    stage = Stage::reservation_occupied;
  } else if (label.starts_with("reserve-parent")) {
    stage = Stage::reservation_resolution;
  }
  return std::unexpected(PlanFailure{stage, std::move(cause)});
}

struct ReplayRow {
  std::string payload;
  sql::Bytes client_mutation_id;
  std::optional<std::string> expected_parent_item_id;
  std::int64_t current_size = 0;
  std::int64_t current_modified_100ns = 0;
  std::int64_t creation_evidence = 0;
  std::optional<std::int64_t> observed_usn;
};

sql::Result<ReplayRow> read_replay_row(const sql::Row& row) {
  ReplayRow r;
  return sql::RowColumns(row)(r.payload)(r.client_mutation_id)(r.expected_parent_item_id)(r.current_size)(
             r.current_modified_100ns)(r.creation_evidence)(r.observed_usn)
      .finish(std::move(r));
}

bool same_number(std::optional<std::int64_t> stored, std::optional<std::uint64_t> payload) {
  if (!stored || !payload) return !stored && !payload;
  return *stored >= 0 && static_cast<std::uint64_t>(*stored) == *payload;
}

class Planner {
 public:
  Planner(StateStore& store, const RootKey& root_key, const UnlinkedCreateUploadRequest& request)
      : store_(store), conn_(store.connection()), root_(root_key), request_(request),
        object_(request.provenance.local_object_id) {}

  Planned plan() {
    const auto& p = request_.provenance;
    if (!sql::fits_integer(p.platform_identity_generation) || !sql::fits_integer(p.sequence) ||
        !sql::fits_integer(request_.snapshot_size)) {
      return stop(Stage::candidate_lookup);
    }
    auto id = OperationId::from(unlinked_create_upload_operation_id(root_, object_, p.sequence));
    if (!id) return stop(Stage::candidate_lookup);
    operation_id_.emplace(std::move(*id));

    auto replayed = replay();
    if (!replayed) return std::unexpected(std::move(replayed.error()));
    if (*replayed) return std::move(**replayed);

    auto entry = find_unplanned_creation_entry(store_, root_, object_, p.platform_key, generation(), sequence());
    if (!entry) return stop(Stage::candidate_lookup, std::move(entry.error()));
    if (!*entry) return without_source_entry();
    return from_source_entry(**entry);
  }

 private:
  std::int64_t generation() const { return static_cast<std::int64_t>(request_.provenance.platform_identity_generation); }
  std::int64_t sequence() const { return static_cast<std::int64_t>(request_.provenance.sequence); }
  PlanOutcome planned() const { return PlanOutcome{UnlinkedCreatePlanKind::planned, operation_id_}; }

  // The operation this request derives, already planned and still waiting
  // for its create: the same answer, nothing written, provided it sends
  // exactly what is asked for now.
  std::expected<std::optional<PlanOutcome>, PlanFailure> replay() {
    const auto& p = request_.provenance;
    auto row = sql::optional_row(conn_.query_single_row(
        unlinked_create_plan_sql::find_replayable_unlinked_create_upload,
        {root_.view(), object_.bytes(), p.platform_key.bytes(), generation(), sequence(), operation_id_->view(),
         request_.snapshot_size, request_.snapshot_md5},
        &read_replay_row, sql::Caching::uncached));
    if (!row) return stop(Stage::candidate_lookup, store_db_failure(StoreOperation::load, row.error()));
    if (!*row) return std::nullopt;
    const ReplayRow& r = **row;
    auto payload = read_payload_envelope_json(r.payload, PayloadEnvelopeName::stored_payload_envelope);
    const auto* upload = payload ? std::get_if<UploadContentPayloadV1>(&*payload) : nullptr;
    if (!upload || !upload->unlinked_file_create || !r.expected_parent_item_id ||
        upload->expected_parent_item_id != *r.expected_parent_item_id ||
        !std::ranges::equal(upload->client_mutation_id, r.client_mutation_id) ||
        upload->snapshot_provenance != request_.provenance || upload->snapshot_size != request_.snapshot_size ||
        upload->snapshot_md5 != request_.snapshot_md5 ||
        !same_number(r.creation_evidence, upload->creation_evidence) ||
        !same_number(r.current_modified_100ns, upload->modified_100ns) ||
        !same_number(r.observed_usn, upload->observed_usn)) {
      return stop(Stage::candidate_validation);
    }
    return planned();
  }

  // Nothing unplanned to serve: a blocked upload of the file that still
  // matches is a miss, a newer save under the request's authority skips
  // this snapshot.
  Planned without_source_entry() {
    auto blocked = blocked_unlinked_create_upload_matches(store_, root_, object_, &request_);
    if (!blocked) return stop(Stage::candidate_lookup, std::move(blocked.error()));
    if (*blocked) return stop(Stage::candidate_miss);
    if (!request_.authority_generation) return answer(UnlinkedCreatePlanKind::not_applicable);
    if (!sql::fits_integer(*request_.authority_generation)) return stop(Stage::candidate_lookup);
    auto newer = current_unplanned_observation_after_sequence(
        store_, root_, object_, request_.provenance.platform_key, generation(), sequence(),
        static_cast<std::int64_t>(*request_.authority_generation));
    if (!newer) return stop(Stage::candidate_lookup, std::move(newer.error()));
    return answer(*newer ? UnlinkedCreatePlanKind::skipped : UnlinkedCreatePlanKind::not_applicable);
  }

  Planned from_source_entry(const UnlinkedCreatedFileFacts& entry) {
    if (entry.current_size < 0 || static_cast<std::uint64_t>(entry.current_size) != request_.snapshot_size ||
        entry.current_modified_100ns < 0 || entry.creation_evidence < 0 || entry.active_authority_generation <= 0) {
      return stop(Stage::candidate_validation);
    }
    const auto texts = read_echo_placement_texts(entry.current_placement);
    if (!texts || texts->component.empty()) return stop(Stage::candidate_validation);
    if (is_temporary_file_name(texts->component)) return answer(UnlinkedCreatePlanKind::skipped);
    if (texts->parent_kind.empty()) return stop(Stage::candidate_validation);
    const auto placement = parse_checked_echo_placement(entry.current_placement);
    if (!placement || !sql::fits_integer(placement->parent_creation_100ns)) return stop(Stage::parent_resolution);

    auto parent = resolve_parent(*placement);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto route = resolve_remote_item_target_placement(store_, root_, parent->scope_id, parent->item_id,
                                                      std::nullopt, texts->component, parent->item_id);
    if (!route) return stop(Stage::route_resolution);

    const auto& p = request_.provenance;
    std::optional<std::uint64_t> observed_usn;
    if (entry.observed_usn) {
      if (*entry.observed_usn < 0) return stop(Stage::payload_construction);
      observed_usn = static_cast<std::uint64_t>(*entry.observed_usn);
    }
    auto payload = build_unlinked_create_upload_payload(
        request_, parent->item_id, std::move(*route), unlinked_create_mutation_digest(root_, object_, p.sequence),
        static_cast<std::uint64_t>(entry.current_modified_100ns), static_cast<std::uint64_t>(entry.creation_evidence),
        observed_usn);
    if (!payload) return stop(Stage::payload_construction);
    auto definition = build_operation_definition_from_text(
        operation_id_->view(), operation_id_->view(), {entry.event_id}, {parent->item_id}, 0,
        {std::string(create_precondition)}, OperationIntent::upload_content, OperationPayload(std::move(*payload)),
        {}, OperationLane::p3_user_mutation, 1, std::nullopt);
    if (!definition) return stop(Stage::task_construction);

    auto reserved = reserve_name(entry.current_placement);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    if (!*reserved) return answer(UnlinkedCreatePlanKind::not_applicable);
    return record(std::move(*definition));
  }

  std::expected<ScopeRootCandidateRow, PlanFailure> resolve_parent(const CheckedEchoPlacement& placement) {
    const auto creation = static_cast<std::int64_t>(placement.parent_creation_100ns);
    if (placement.parent_kind == "platform_directory") {
      auto folder = find_plannable_parent_folder(conn_, root_, placement.parent_platform_key, creation);
      if (!folder) return stop(Stage::parent_resolution, store_db_failure(StoreOperation::load, folder.error()));
      if (!*folder || !(*folder)->item_id || !(*folder)->scope_id) return stop(Stage::parent_resolution);
      return ScopeRootCandidateRow{std::move(*(*folder)->scope_id), std::move(*(*folder)->item_id)};
    }
    if (placement.parent_kind == "root_anchor") {
      auto rows = conn_.query_rows(listing_sql::scope_root_candidates, {root_.view(), placement.parent_platform_key},
                                   &read_scope_root_candidate_row, sql::Caching::uncached);
      if (!rows) return stop(Stage::parent_resolution, store_db_failure(StoreOperation::load, rows.error()));
      if (rows->size() != 1) return stop(Stage::parent_resolution);
      return std::move(rows->front());
    }
    return stop(Stage::parent_resolution);
  }

  // The file's name in its parent: false when a remote item holds it
  // already, so that item's planning owns the name.
  std::expected<bool, PlanFailure> reserve_name(const std::string& placement) {
    set_store_step_label("reserve-parent-resolution");
    auto target = resolve_reservation_parent(store_, root_, placement, std::nullopt, std::nullopt,
                                             ParentAdmission::with_sync_root_folder);
    if (!target) return reservation_failure(std::move(target.error()));
    if (!*target) return reservation_failure(std::nullopt);
    const ReservationParent& t = **target;
    set_store_step_label("reserve-check-item-owner");
    auto held = item_name_reserved(store_, root_, NameSlot{t.scope_id, t.parent_item_id, t.collision_key,
                                                           t.component});
    if (!held) return reservation_failure(std::move(held.error()));
    if (*held) return false;
    auto reserved = reserve_local_object_name(store_, root_, object_.bytes(), placement);
    if (!reserved) {
      if (reserved.error().refusal) return reservation_failure(std::nullopt);
      return reservation_failure(std::move(reserved.error().error));
    }
    return true;
  }

  Planned record(OperationDefinition definition) {
    const std::array<OperationDefinition, 1> batch{std::move(definition)};
    auto inserted = insert_operation_task(store_, root_, plan_id, batch);
    if (!inserted) return stop(Stage::plan_insertion, std::move(inserted.error()));
    if (auto released = release_operation(store_, root_, *operation_id_); !released) {
      return stop(Stage::runnable_mark, std::move(released.error()));
    }
    auto marked = conn_.execute(unlinked_create_plan_sql::mark_object_observations_planned,
                                {operation_id_->view(), root_.view(), object_.bytes()});
    if (!marked) return stop(Stage::journal_update, store_db_failure(StoreOperation::write, marked.error()));
    if (*marked < 1) return stop(Stage::journal_update);
    return planned();
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const UnlinkedCreateUploadRequest& request_;
  const LocalObjectId& object_;
  std::optional<OperationId> operation_id_;
};

}  // namespace

std::expected<UnlinkedCreatePlanOutcome, UnlinkedCreatePlanFailure> plan_unlinked_file_create_upload(
    StateStore& store, const RootKey& root_key, const UnlinkedCreateUploadRequest& request) {
  if (!request.is_plain_create()) return answer(UnlinkedCreatePlanKind::not_applicable);
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return stop(Stage::candidate_lookup, store_db_failure(StoreOperation::begin_transaction, tx.error()));
  auto result = Planner(store, root_key, request).plan();
  if (!result) {
    tx->abandon();
    return result;
  }
  if (auto committed = tx->commit(); !committed) {
    return stop(Stage::commit, store_db_failure(StoreOperation::commit, committed.error()));
  }
  return result;
}

}  // namespace velmora::core
