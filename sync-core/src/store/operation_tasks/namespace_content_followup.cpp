#include "store/operation_tasks/namespace_content_followup.h"

#include <array>
#include <utility>
#include <vector>

#include "model/item_state/platform_key_hex.h"
#include "model/operation/definition.h"
#include "model/operation/echo_placement_text.h"
#include "model/operation/payload.h"
#include "model/operation/payload_checks.h"
#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_release.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view operation_id_tag = "sync-client/l7/namespace-content-followup/v1";
constexpr std::string_view client_mutation_tag = "sync-client/l7/namespace-content-followup-client/v1";
constexpr std::string_view followup_precondition = "namespace content followup awaits exact current writer proof";

// ?1 root, ?2 object, ?3 platform key, ?4 identity generation, ?5 local
// change sequence, ?6 size, ?7 source operation, ?8 mutation operation, ?9
// echo revision, ?10 base revision, ?11 base content version, ?12 base
// fingerprint, ?13 base content size.
constexpr std::string_view followup_sql =
    "SELECT journal.event_id,item.item_id,item.parent_item_id,item.revision,object.creation_evidence,"
    "object.observed_usn,object.current_modified_100ns,object.current_placement,object.journal_id,"
    "active.active_authority_generation "
    "FROM root_authority_state AS active "
    "JOIN local_objects AS object ON object.root_key=active.root_key "
    "JOIN local_observation_journal AS journal ON journal.root_key=object.root_key "
    "AND journal.local_object_id=object.local_object_id "
    "JOIN sync_tree_items AS item ON item.root_key=object.root_key AND item.item_id=object.linked_item_id "
    "JOIN mutation_echo_expectations AS source ON source.root_key=object.root_key "
    "AND source.local_object_id=object.local_object_id "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=source.root_key "
    "AND handoff.source_operation_id=source.operation_id "
    "JOIN operation_attempts AS target_attempt ON target_attempt.root_key=handoff.root_key "
    "AND target_attempt.operation_id=handoff.mutation_operation_id "
    "JOIN operation_tasks AS source_task ON source_task.root_key=source.root_key "
    "AND source_task.operation_id=source.operation_id "
    "JOIN sync_scopes AS scope ON scope.root_key=item.root_key AND scope.scope_id=item.scope_id "
    "WHERE active.root_key=?1 AND active.active_authority_generation>0 "
    "AND object.local_object_id=?2 AND object.platform_key=?3 AND object.platform_identity_generation=?4 "
    "AND object.local_change_sequence=?5 AND object.current_size=?6 AND object.lifecycle='present' "
    "AND object.dirty_state='dirty' AND object.base_remote_revision=?10 AND object.base_content_version=?11 "
    "AND object.base_fingerprint=?12 AND object.base_content_size=?13 "
    "AND journal.sequence=?5 AND journal.event_id=object.last_event_id "
    "AND source.operation_id=?7 AND source.expected_mutation_kind IN ('rename','move') "
    "AND source.echo_state='echoed' AND source.authoritative_echo_revision=?9 "
    "AND handoff.mutation_operation_id=?8 AND item.revision=?9 AND item.tombstone=0 "
    "AND target_attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=handoff.root_key AND latest.operation_id=handoff.mutation_operation_id) "
    "AND target_attempt.state='succeeded' AND scope.role IN ('owner','collaborator') "
    "AND (json_extract(source_task.payload,'$.payload.LocalMutationPlanV1.content_followup')=1 "
    "OR journal.sequence>source.sequence)";

struct FollowupRow {
  std::string event_id;
  std::string item_id;
  std::optional<std::string> parent_item_id;
  std::int64_t revision = 0;
  std::int64_t creation_evidence = 0;
  std::optional<std::int64_t> observed_usn;
  std::int64_t modified_100ns = 0;
  std::string placement;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> authority_generation;
};

sql::Result<FollowupRow> read_followup_row(const sql::Row& row) {
  FollowupRow r;
  return sql::RowColumns(row)(r.event_id)(r.item_id)(r.parent_item_id)(r.revision)(r.creation_evidence)(
             r.observed_usn)(r.modified_100ns)(r.placement)(r.journal_id)(r.authority_generation)
      .finish(std::move(r));
}

// What the row says about the object's current observation, when every fact
// the provenance is made of is sound.
std::optional<UploadObservationFacts> observation_facts(const FollowupRow& row,
                                                        const NamespaceContentFollowupRequest& request) {
  if (!row.authority_generation || row.revision < 0 || row.creation_evidence < 0 || row.modified_100ns < 0) {
    return std::nullopt;
  }
  auto placement = parse_checked_echo_placement(row.placement);
  if (!placement) return std::nullopt;
  auto parent_key = parse_platform_key_hex(placement->parent_platform_key);
  if (!parent_key) return std::nullopt;
  UploadObservationFacts facts;
  if (placement->parent_kind == "platform_directory") {
    facts.stable_parent_kind = StableParentKind::platform_directory;
  } else if (placement->parent_kind == "root_anchor") {
    facts.stable_parent_kind = StableParentKind::root_anchor;
  } else {
    return std::nullopt;
  }
  if (row.journal_id.has_value() != row.observed_usn.has_value()) return std::nullopt;
  if (row.journal_id) {
    if (row.journal_id->size() != 8 || *row.observed_usn < 0) return std::nullopt;
    UsnJournalPosition position;
    std::copy(row.journal_id->begin(), row.journal_id->end(), position.journal_id.begin());
    position.usn = static_cast<std::uint64_t>(*row.observed_usn);
    facts.usn_position = position;
  }
  if (request.platform_identity_generation == 0 || request.local_change_sequence == 0) return std::nullopt;
  facts.platform_key = request.platform_key;
  facts.platform_identity_generation = static_cast<std::uint64_t>(request.platform_identity_generation);
  facts.sequence = static_cast<std::uint64_t>(request.local_change_sequence);
  facts.creation_evidence = static_cast<std::uint64_t>(row.creation_evidence);
  facts.modified_100ns = static_cast<std::uint64_t>(row.modified_100ns);
  facts.size = static_cast<std::uint64_t>(request.current_size);
  facts.stable_parent_platform_key = *parent_key;
  facts.stable_parent_creation_100ns = placement->parent_creation_100ns;
  return facts;
}

Digest32 followup_client_mutation_id(std::string_view operation_id) {
  Sha256Writer w;
  w.tag(client_mutation_tag).zero().text(operation_id);
  return w.finish();
}

std::optional<UploadContentPayloadV1> followup_upload(const NamespaceContentFollowupRequest& request,
                                                      const FollowupRow& row,
                                                      const UploadSnapshotProvenance& provenance,
                                                      const Digest32& client_mutation_id) {
  UploadContentPayloadV1 u;
  u.snapshot_provenance = provenance;
  u.expected_item_id = row.item_id;
  u.expected_parent_item_id = row.parent_item_id.value_or(std::string());
  u.expected_revision = static_cast<std::uint64_t>(row.revision);
  u.client_mutation_id = client_mutation_id;
  u.snapshot_size = static_cast<std::uint64_t>(request.current_size);
  u.snapshot_md5 = request.snapshot_md5;
  u.checksum_contract = request.checksum_contract;
  u.storage_checksum = request.storage_checksum;
  u.creation_evidence = static_cast<std::uint64_t>(row.creation_evidence);
  u.modified_100ns = static_cast<std::uint64_t>(row.modified_100ns);
  if (row.observed_usn) u.observed_usn = static_cast<std::uint64_t>(*row.observed_usn);
  u.namespace_content_followup = NamespaceContentFollowupV1{
      .namespace_source_operation_id = *request.source_operation_id,
      .namespace_target_operation_id = request.mutation_operation_id,
      .echoed_revision = static_cast<std::uint64_t>(request.echo_revision),
      .base_revision = static_cast<std::uint64_t>(request.base_revision),
      .base_content_version = static_cast<std::uint64_t>(request.base_content_version),
      .base_fingerprint = request.base_fingerprint,
      .base_size = static_cast<std::uint64_t>(request.base_content_size)};
  if (!validate_upload_content_payload(u)) return std::nullopt;
  return u;
}

bool has_negative(const NamespaceContentFollowupRequest& r) {
  for (std::int64_t n : {r.platform_identity_generation, r.local_change_sequence, r.current_size, r.echo_revision,
                         r.base_revision, r.base_content_version, r.base_content_size}) {
    if (n < 0) return true;
  }
  return false;
}

using Planning = NamespaceContentFollowupPlanning;

class FollowupPlanner {
 public:
  FollowupPlanner(StateStore& store, const RootKey& root_key, const NamespaceContentFollowupRequest& request)
      : store_(store), root_(root_key), request_(request) {}

  // Inside the open transaction; nothing planned (with or without a store
  // failure) means the caller rolls back.
  Planning run() {
    if (has_negative(request_)) return {};
    auto row = store_.connection().query_single_row(
        followup_sql,
        {root_.view(), sql::blob(request_.local_object_id.view()), sql::blob(request_.platform_key.view()),
         request_.platform_identity_generation, request_.local_change_sequence, request_.current_size,
         *request_.source_operation_id, request_.mutation_operation_id, request_.echo_revision,
         request_.base_revision, request_.base_content_version, request_.base_fingerprint,
         request_.base_content_size},
        read_followup_row, sql::Caching::uncached);
    if (!row) {
      if (row.error().kind == sql::DatabaseErrorKind::query_returned_no_rows) return {};
      return held_back(store_row_failure(StoreOperation::load, row.error(), "namespace content follow-up"));
    }
    auto facts = observation_facts(*row, request_);
    if (!facts) return {};
    const UploadSourceProvenance recomputed =
        upload_snapshot_provenance_digest(request_.local_object_id, *facts);
    const UploadSnapshotProvenance asked{.local_object_id = request_.local_object_id,
                                         .platform_key = request_.platform_key,
                                         .platform_identity_generation = facts->platform_identity_generation,
                                         .sequence = facts->sequence,
                                         .observation_commitment = request_.snapshot_provenance_digest};
    if (recomputed.provenance() != asked) return {};
    return record(*row, recomputed.provenance());
  }

 private:
  static Planning held_back(StoreError error) { return Planning{.planned = std::nullopt, .store_failure = error}; }

  Planning record(const FollowupRow& row, const UploadSnapshotProvenance& provenance) {
    const std::string operation_id = namespace_content_followup_operation_id(
        root_, *request_.source_operation_id, request_.mutation_operation_id, row.event_id,
        request_.local_object_id, provenance.sequence);
    auto checked_id = OperationId::from(operation_id);
    if (!checked_id) return {};
    auto upload = followup_upload(request_, row, provenance, followup_client_mutation_id(operation_id));
    if (!upload) return {};
    auto definition = build_operation_definition_from_text(
        operation_id, operation_id, {row.event_id}, {row.item_id}, static_cast<std::uint64_t>(row.revision),
        {std::string(followup_precondition)}, OperationIntent::upload_content, OperationPayload(std::move(*upload)),
        {}, OperationLane::p3_user_mutation, 1, std::nullopt);
    if (!definition) return {};
    const std::array<OperationDefinition, 1> batch{std::move(*definition)};
    auto inserted = insert_operation_task(store_, root_, namespace_content_followup_plan_id, batch);
    if (!inserted) return held_back(std::move(inserted.error()));
    if (inserted->inserted + inserted->replayed != 1) return {};
    if (inserted->inserted == 1) {
      // Only a task written now starts runnable; a replanned one keeps the
      // attempt it has.
      if (auto released = release_operation(store_, root_, *checked_id); !released) {
        return held_back(std::move(released.error()));
      }
    }
    return Planning{.planned = std::move(*checked_id), .store_failure = std::nullopt};
  }

  StateStore& store_;
  const RootKey& root_;
  const NamespaceContentFollowupRequest& request_;
};

}  // namespace

std::string namespace_content_followup_operation_id(const RootKey& root_key, std::string_view source_operation_id,
                                                    std::string_view mutation_operation_id,
                                                    std::string_view journal_event_id,
                                                    const LocalObjectId& local_object_id,
                                                    std::uint64_t local_change_sequence) {
  Sha256Writer w;
  w.tag(operation_id_tag).zero();
  w.framed_be(root_key.view()).framed_be(source_operation_id).framed_be(mutation_operation_id);
  w.framed_be(journal_event_id).bytes(local_object_id.view()).u64_be(local_change_sequence);
  return hex_lower(w.finish());
}

std::expected<NamespaceContentFollowupPlanning, StoreError> plan_namespace_content_followup(
    StateStore& store, const RootKey& root_key, const NamespaceContentFollowupRequest& request) {
  if (!request.source_operation_id) return Planning{};
  auto& conn = store.connection();
  auto tx = conn.begin(sql::TransactionBehavior::immediate);
  if (!tx) return std::unexpected(store_db_failure(StoreOperation::begin_transaction, tx.error()));
  Planning planning = FollowupPlanner(store, root_key, request).run();
  if (!planning.planned) {
    // A failing rollback changes nothing for the caller: nothing was planned.
    tx->abandon();
    return planning;
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(store_db_failure(StoreOperation::commit, committed.error()));
  }
  return planning;
}

}  // namespace velmora::core
