#include "store/attempts/bound_content_update.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "model/operation/echo_placement_text.h"
#include "model/item_state/platform_key_hex.h"
#include "model/operation/definition.h"
#include "model/operation/payload.h"
#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_release.h"
#include "store/operation_store/thread_diagnostics.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/echo/newer_save_predecessor.h"
#include "store/local_objects/retired_content_sources.h"
#include "store/observations/bound_upload_sources.h"
#include "store/reservations/source_plan_attempt.h"
#include "store/roots/bound_update_source_facts.h"

namespace velmora::core {

namespace {

constexpr std::string_view upload_id_tag = "sync-client/l9/bound-content-update/v1";
constexpr std::string_view client_id_tag = "sync-client/l9/bound-content-update-client/v1";
constexpr std::string_view bound_precondition = "bound local content update awaits exact current writer proof";

// The upload already planned for exactly this sealed copy, with its echo.
constexpr std::string_view planned_upload_sql =
    "SELECT upload.operation_id,echo.client_mutation_id FROM local_objects AS object "
    "JOIN root_authority_state AS authority ON authority.root_key=object.root_key "
    "AND authority.active_authority_generation>0 "
    "JOIN local_observation_journal AS journal ON journal.root_key=object.root_key "
    "AND journal.local_object_id=object.local_object_id AND journal.sequence=?5 AND journal.status='planned' "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=object.root_key "
    "AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence=?5 "
    "AND snapshot.snapshot_state='stable' AND snapshot.size=?6 AND snapshot.checksum_algorithm='md5' "
    "AND snapshot.checksum=?7 "
    "JOIN operation_tasks AS source ON source.root_key=journal.root_key "
    "AND source.operation_id=journal.planned_operation_id AND source.intent='reconcile_local_observation' "
    "JOIN operation_dependencies AS dependency ON dependency.root_key=source.root_key "
    "AND dependency.depends_on_operation_id=source.operation_id "
    "JOIN operation_tasks AS upload ON upload.root_key=dependency.root_key "
    "AND upload.operation_id=dependency.operation_id AND upload.intent='upload_content' "
    "AND upload.executor_family='transfer' AND upload.priority='p3_user_mutation' "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=upload.root_key "
    "AND echo.operation_id=upload.operation_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3 "
    "AND object.platform_identity_generation=?4 AND object.local_change_sequence=?5 AND object.current_size=?6 "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.object_kind')='file' "
    "AND json_extract(source.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')"
    "=authority.active_authority_generation "
    "AND json_type(upload.payload,'$.payload.UploadContent.namespace_content_followup') IS NULL "
    "AND echo.authority_generation=authority.active_authority_generation "
    "AND echo.local_object_id=object.local_object_id AND echo.sequence=?5 "
    "AND echo.expected_mutation_kind='file_update' AND echo.expected_item_id=object.linked_item_id "
    "AND echo.expected_parent_item_id IS tree.parent_item_id AND echo.expected_revision=tree.revision "
    "AND echo.expected_size=?6 AND echo.expected_placement=object.current_placement "
    "AND lower(echo.expected_fingerprint)=CASE "
    "WHEN json_type(upload.payload,'$.payload.UploadContent.checksum_contract') IS NULL THEN lower(hex(?7)) "
    "WHEN json_extract(upload.payload,'$.payload.UploadContent.checksum_contract.contract')"
    "='ordered_multipart_md5_v1' AND json_type(upload.payload,'$.payload.UploadContent.storage_checksum')='text' "
    "THEN lower(json_extract(upload.payload,'$.payload.UploadContent.storage_checksum')) ELSE NULL END "
    "LIMIT 1";

// An earlier content update of the object whose upload is running now.
constexpr std::string_view earlier_update_running_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN operation_attempts AS attempt "
    "ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.local_object_id=?2 AND echo.expected_mutation_kind='file_update' "
    "AND echo.sequence<?3 AND attempt.attempt_number>0 AND attempt.state='running')";

constexpr std::string_view settle_source_attempt_sql =
    "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=0,failure_category=NULL "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=0 AND state IN ('pending','runnable') "
    "AND lease_generation IS NULL AND started_unix_ms IS NULL AND finished_unix_ms IS NULL AND retry_count=0 "
    "AND checkpoint_revision=0";

using Failure = std::unexpected<LocalPlanningFailure>;

Failure invalid() { return Failure(planning_failure(LocalPlanningFailureKind::invalid_input)); }

Failure store_failure(const sql::DatabaseError& e, StorePhase phase) {
  const auto kind =
      e.message.empty() ? LocalPlanningFailureKind::store_without_message : LocalPlanningFailureKind::store;
  return Failure(LocalPlanningFailure{kind, e.sqlite_code(), phase, {}});
}

Failure store_failure(const StoreError& e) {
  return Failure(LocalPlanningFailure{LocalPlanningFailureKind::store, e.database.sqlite_code,
                                      StorePhase::inside_transaction, {}});
}

void mark(BoundUpdateStep step) { set_thread_diagnostic_code(static_cast<std::uint8_t>(step)); }

struct PlannedUpload {
  std::string operation_id;
  sql::Bytes client_mutation_id;
};

sql::Result<PlannedUpload> map_planned_upload(const sql::Row& row) {
  PlannedUpload p;
  return sql::RowColumns(row)(p.operation_id)(p.client_mutation_id).finish(std::move(p));
}

// The stable parent of a placement: its platform key, creation time and kind.
struct StableParent {
  PlatformKey platform_key;
  std::uint64_t creation_100ns = 0;
  StableParentKind kind = StableParentKind::root_anchor;
};

std::optional<StableParent> decode_stable_parent(std::string_view placement) {
  auto checked = parse_checked_echo_placement(placement);
  if (!checked) return std::nullopt;
  auto platform_key = parse_platform_key_hex(checked->parent_platform_key);
  if (!platform_key) return std::nullopt;
  StableParent out{*platform_key, checked->parent_creation_100ns};
  if (checked->parent_kind == "platform_directory") {
    out.kind = StableParentKind::platform_directory;
  } else if (checked->parent_kind != "root_anchor") {
    return std::nullopt;
  }
  return out;
}

class BoundUpdate {
 public:
  BoundUpdate(StateStore& store, const RootKey& root_key, const SealedUploadSource& source,
              const std::optional<PendingSourceAdmission>& admission)
      : store_(store), conn_(store.connection()), root_(root_key), source_(source), admission_(admission) {}

  // Inside the transaction: the upload's id, or the failure that rolls back.
  std::expected<std::string, LocalPlanningFailure> run() {
    mark(BoundUpdateStep::read_current);
    if (source_.platform_identity_generation < 0 || source_.sequence < 0 || source_.snapshot_size < 0) {
      return invalid();
    }
    auto planned = already_planned();
    if (!planned) return Failure(planned.error());
    if (*planned) return std::move(**planned);
    auto running = conn_.query_i64(earlier_update_running_sql,
                                   {root_.view(), source_.local_object_id.bytes(), source_.sequence},
                                   sql::Caching::uncached);
    if (!running) return store_failure(running.error(), StorePhase::inside_transaction);
    if (*running != 0) return Failure(planning_failure(LocalPlanningFailureKind::deferred));
    auto predecessor = find_newer_save_predecessor(store_, root_, source_.local_object_id, source_.sequence);
    if (!predecessor) return Failure(predecessor.error());
    predecessor_ = std::move(*predecessor);
    if (auto admitted = admit(); !admitted) return Failure(admitted.error());
    auto facts = source_facts();
    if (!facts) return Failure(facts.error());
    return plan_upload(*facts);
  }

 private:
  std::expected<std::optional<std::string>, LocalPlanningFailure> already_planned() {
    auto row = sql::optional_row(conn_.query_single_row(
        planned_upload_sql,
        {root_.view(), source_.local_object_id.bytes(), source_.platform_key.bytes(),
         source_.platform_identity_generation, source_.sequence, source_.snapshot_size, source_.snapshot_md5},
        map_planned_upload, sql::Caching::uncached));
    if (!row) return store_failure(row.error(), StorePhase::inside_transaction);
    if (!*row) return std::optional<std::string>{};
    const PlannedUpload& p = **row;
    const Digest32 derived = bound_upload_client_mutation_id(p.operation_id);
    if (!is_bounded_identifier(p.operation_id) ||
        !std::equal(p.client_mutation_id.begin(), p.client_mutation_id.end(), derived.begin(), derived.end())) {
      return invalid();
    }
    return std::optional<std::string>(p.operation_id);
  }

  std::expected<void, LocalPlanningFailure> admit() {
    if (!admission_) return {};
    mark(BoundUpdateStep::validate_admission);
    if (admission_->root_key != root_.view() || admission_->events.size() != 1) return invalid();
    const PendingSourceEvent& event = admission_->events.front();
    if (event.local_object_id != source_.local_object_id || event.sequence != source_.sequence) {
      return Failure(planning_failure(LocalPlanningFailureKind::replay_mismatch));
    }
    mark(BoundUpdateStep::recover_retired_source);
    if (auto recovered = recover_retired_content_sources(store_, root_, source_.local_object_id); !recovered) {
      return recovered;
    }
    if (event.sequence < 0) return invalid();
    auto awaits = source_plan_awaits_first_attempt(store_, root_, event.event_id, event.local_object_id,
                                                   event.sequence);
    if (!awaits) return store_failure(awaits.error());
    if (*awaits) return {};
    mark(BoundUpdateStep::publish_source_plan);
    const std::array<std::string, 1> events{event.event_id};
    return admit_local_observation_sources(store_, root_, events);
  }

  std::expected<BoundUpdateSourceFacts, LocalPlanningFailure> source_facts() {
    mark(BoundUpdateStep::read_published_source);
    auto facts = find_unstarted_content_update_plan(
        store_, root_,
        {source_.local_object_id, source_.platform_key, source_.platform_identity_generation, source_.sequence,
         source_.snapshot_size, predecessor_.same_sequence});
    if (!facts) return invalid();
    mark(BoundUpdateStep::validate_current);
    const BoundUpdateSourceFacts& f = *facts;
    if (f.revision < 0 || f.creation_evidence < 0 || f.current_modified_100ns < 0) return invalid();
    return std::move(*facts);
  }

  std::expected<std::string, LocalPlanningFailure> plan_upload(const BoundUpdateSourceFacts& f) {
    mark(BoundUpdateStep::verify_provenance);
    std::optional<std::span<const std::uint8_t>> journal_id;
    if (f.journal_id) journal_id = std::span<const std::uint8_t>(*f.journal_id);
    const auto verified = verify_sealed_provenance(
        source_, {f.current_placement, f.creation_evidence, f.current_modified_100ns, journal_id, f.observed_usn});
    if (!verified) return invalid();
    const UploadSnapshotProvenance& p = *verified;
    std::optional<std::int64_t> predecessor_revision;
    if (predecessor_.operation_id) predecessor_revision = f.revision;
    const std::string upload_id = bound_upload_operation_id(root_.view(), f.source_plan_operation_id, f.event_id,
                                                            source_.local_object_id, source_.sequence,
                                                            predecessor_revision);
    if (!is_bounded_identifier(upload_id)) return invalid();
    auto definition = upload_definition(f, p, upload_id);
    if (!definition) return Failure(definition.error());
    return insert_and_settle(*definition, f.source_plan_operation_id);
  }

  std::expected<OperationDefinition, LocalPlanningFailure> upload_definition(const BoundUpdateSourceFacts& f,
                                                                             const UploadSnapshotProvenance& p,
                                                                             const std::string& upload_id) {
    mark(BoundUpdateStep::build_payload);
    BoundUploadFacts upload;
    upload.provenance = p;
    upload.snapshot_size = static_cast<std::uint64_t>(source_.snapshot_size);
    upload.snapshot_md5 = source_.snapshot_md5;
    upload.item_id = f.item_id;
    upload.parent_item_id = f.parent_item_id.value_or(std::string());
    upload.revision = static_cast<std::uint64_t>(f.revision);
    upload.client_mutation_id = bound_upload_client_mutation_id(upload_id);
    upload.creation_evidence = static_cast<std::uint64_t>(f.creation_evidence);
    upload.modified_100ns = static_cast<std::uint64_t>(f.current_modified_100ns);
    if (f.observed_usn && *f.observed_usn >= 0) upload.observed_usn = static_cast<std::uint64_t>(*f.observed_usn);
    auto payload = build_upload_content_payload(upload);
    if (!payload) return invalid();
    auto bound = attach_newer_save_predecessor(std::move(*payload), predecessor_.operation_id);
    if (!bound) return invalid();
    mark(BoundUpdateStep::build_task);
    auto definition = build_operation_definition_from_text(
        upload_id, upload_id, {f.event_id}, {f.item_id}, static_cast<std::uint64_t>(f.revision),
        {std::string(bound_precondition)}, OperationIntent::upload_content, OperationPayload(std::move(*bound)),
        {f.source_plan_operation_id}, OperationLane::p3_user_mutation, 1, std::nullopt);
    if (!definition) {
      set_thread_diagnostic_code(static_cast<std::uint8_t>(definition.error()));
      return invalid();
    }
    return std::move(*definition);
  }

  std::expected<std::string, LocalPlanningFailure> insert_and_settle(const OperationDefinition& definition,
                                                                     const std::string& source_plan) {
    mark(BoundUpdateStep::insert_operation);
    const std::string upload_id = definition.operation_id();
    std::array<OperationDefinition, 1> batch{definition};
    auto inserted = insert_operation_task(store_, root_, upload_id, batch);
    if (!inserted) {
      return Failure(LocalPlanningFailure{LocalPlanningFailureKind::operation_store, std::nullopt, std::nullopt,
                                          inserted.error().journal_category});
    }
    if (inserted->inserted + inserted->replayed != 1) return invalid();
    if (inserted->replayed == 1) return upload_id;
    mark(BoundUpdateStep::complete_source);
    auto settled = conn_.execute(settle_source_attempt_sql, {root_.view(), source_plan}, sql::Caching::uncached);
    if (!settled) return store_failure(settled.error(), StorePhase::inside_transaction);
    if (*settled != 1 && !(*settled == 0 && predecessor_.same_sequence)) return invalid();
    mark(BoundUpdateStep::mark_runnable);
    auto upload = OperationId::from(upload_id);
    if (!upload) return invalid();
    if (auto released = release_operation_if_ready(store_, root_, *upload); !released) {
      return Failure(LocalPlanningFailure{LocalPlanningFailureKind::operation_store, std::nullopt, std::nullopt,
                                          released.error().journal_category});
    }
    return upload_id;
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_;
  const SealedUploadSource& source_;
  const std::optional<PendingSourceAdmission>& admission_;
  NewerSavePredecessor predecessor_;
};

}  // namespace

std::optional<UploadSnapshotProvenance> verify_sealed_provenance(const SealedUploadSource& source,
                                                                 const SealedObjectFacts& stored) {
  auto parent = decode_stable_parent(stored.current_placement);
  if (!parent) return std::nullopt;
  if (stored.journal_id.has_value() != stored.observed_usn.has_value()) return std::nullopt;
  if (stored.journal_id && (stored.journal_id->size() != 8 || *stored.observed_usn < 0)) return std::nullopt;
  if (source.platform_identity_generation <= 0 || source.sequence <= 0 || source.snapshot_size < 0 ||
      stored.creation_evidence < 0 || stored.modified_100ns < 0) {
    return std::nullopt;
  }
  UploadObservationFacts facts;
  facts.platform_key = source.platform_key;
  facts.platform_identity_generation = static_cast<std::uint64_t>(source.platform_identity_generation);
  facts.sequence = static_cast<std::uint64_t>(source.sequence);
  facts.creation_evidence = static_cast<std::uint64_t>(stored.creation_evidence);
  facts.modified_100ns = static_cast<std::uint64_t>(stored.modified_100ns);
  facts.size = static_cast<std::uint64_t>(source.snapshot_size);
  if (stored.journal_id) {
    UsnJournalPosition position;
    std::copy(stored.journal_id->begin(), stored.journal_id->end(), position.journal_id.begin());
    position.usn = static_cast<std::uint64_t>(*stored.observed_usn);
    facts.usn_position = position;
  }
  facts.stable_parent_platform_key = parent->platform_key;
  facts.stable_parent_creation_100ns = parent->creation_100ns;
  facts.stable_parent_kind = parent->kind;
  const UploadSourceProvenance rebuilt = upload_snapshot_provenance_digest(source.local_object_id, facts);
  const UploadSnapshotProvenance& p = rebuilt.provenance();
  if (p.local_object_id != source.local_object_id || p.platform_key != source.platform_key ||
      p.observation_commitment != source.observation_commitment ||
      p.platform_identity_generation != facts.platform_identity_generation || p.sequence != facts.sequence) {
    return std::nullopt;
  }
  return p;
}

std::string bound_upload_operation_id(std::string_view root_key, std::string_view source_plan_operation_id,
                                      std::string_view event_id, const LocalObjectId& local_object_id,
                                      std::int64_t sequence, std::optional<std::int64_t> predecessor_revision) {
  Sha256Writer w;
  w.tag(upload_id_tag).zero();
  w.framed_be(root_key).framed_be(source_plan_operation_id).framed_be(event_id);
  w.bytes(local_object_id.bytes()).i64_be(sequence);
  if (predecessor_revision) w.i64_be(*predecessor_revision);
  return hex_lower(w.finish());
}

Digest32 bound_upload_client_mutation_id(std::string_view upload_operation_id) {
  Sha256Writer w;
  w.tag(client_id_tag).zero().text(upload_operation_id);
  return w.finish();
}

std::expected<std::string, LocalPlanningFailure> commit_bound_linked_content_update(
    StateStore& store, const RootKey& root_key, SealedUploadSource source,
    const std::optional<PendingSourceAdmission>& admission) {
  set_thread_diagnostic_code(255);
  mark(BoundUpdateStep::validate_sealed);
  if (source.refused || source.unlinked_create_request.has_value() || source.source_plan_operation_id) return invalid();
  mark(BoundUpdateStep::begin_transaction);
  auto tx = store.connection().begin(sql::TransactionBehavior::immediate);
  if (!tx) return store_failure(tx.error(), StorePhase::begin);
  auto planned = BoundUpdate(store, root_key, source, admission).run();
  if (!planned) {
    tx->abandon();
    return planned;
  }
  mark(BoundUpdateStep::commit);
  if (auto committed = tx->commit(); !committed) return store_failure(committed.error(), StorePhase::commit);
  return planned;
}

}  // namespace velmora::core
