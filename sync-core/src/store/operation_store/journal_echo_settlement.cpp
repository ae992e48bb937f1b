#include "store/operation_store/journal_echo_settlement.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_attempt_outcome.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_task.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/observations/echo_proof.h"

namespace velmora::core {

namespace {

constexpr std::string_view handoff_source_sql =
    "SELECT source_operation_id FROM mutation_echo_handoffs WHERE root_key=?1 AND mutation_operation_id=?2 "
    "ORDER BY source_operation_id LIMIT 1";

// The plan whose rename or move came back while the mutation it handed off
// was still in flight.
constexpr std::string_view pending_namespace_echo_sql =
    "SELECT echo.operation_id FROM mutation_echo_expectations AS echo "
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key "
    "AND handoff.source_operation_id=echo.operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "AND authority.active_authority_generation=echo.authority_generation "
    "WHERE echo.root_key=?1 AND handoff.mutation_operation_id=?2 AND echo.expected_mutation_kind IN ('rename','move') "
    "AND echo.response_state='pending' AND echo.echo_state='echoed' ORDER BY echo.operation_id LIMIT 1";

// ?1 root, ?2 operation, ?3 attempt number, ?4 its lease (NULL-safe), ?5 now.
constexpr std::string_view succeed_in_flight_sql =
    "UPDATE operation_attempts SET state='succeeded',failure_category=NULL,finished_unix_ms=?5,"
    "not_before_unix_ms=NULL WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND lease_generation IS ?4";

constexpr std::string_view succeed_reconciled_block_sql =
    "UPDATE operation_attempts SET state='succeeded',failure_category=NULL,finished_unix_ms=?5 "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND lease_generation IS ?4 AND state='blocked' "
    "AND failure_category='reconcile_mutation'";

// The receipt of the blocked attempt was reconciled by the echo of the
// change it made: the hand-off source's echo for a handed-off mutation.
constexpr std::string_view reconciled_receipt_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_receipts AS receipt "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=receipt.root_key AND echo.operation_id=COALESCE("
    "(SELECT handoff.source_operation_id FROM mutation_echo_handoffs AS handoff "
    "WHERE handoff.root_key=receipt.root_key AND handoff.mutation_operation_id=receipt.operation_id "
    "ORDER BY handoff.source_operation_id LIMIT 1),receipt.operation_id) "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "AND authority.active_authority_generation=echo.authority_generation "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key "
    "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
    "AND journal.planned_operation_id=echo.operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=receipt.root_key "
    "AND attempt.operation_id=receipt.operation_id AND attempt.attempt_number=?3 "
    "WHERE receipt.root_key=?1 AND receipt.operation_id=?2 AND receipt.state='reconciled' "
    "AND receipt.semantic_result IS NULL AND receipt.authoritative_echo_revision IS NOT NULL "
    "AND length(receipt.request_fingerprint)>0 AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id)) "
    "AND echo.echo_state='echoed' AND echo.authoritative_echo_revision=receipt.authoritative_echo_revision "
    "AND attempt.state='blocked' AND attempt.failure_category='reconcile_mutation' "
    "AND attempt.lease_generation IS ?4)";

// ?1 root, ?2 upload, ?3 object, ?4 sequence, ?5 item, ?6 revision, ?7 size,
// ?8 checksum text, ?9 client mutation id.
constexpr std::string_view file_update_echo_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2 "
    "AND local_object_id=?3 AND sequence=?4 AND expected_mutation_kind='file_update' AND expected_item_id=?5 "
    "AND expected_revision=?6 AND expected_size=?7 AND lower(expected_fingerprint)=?8 AND client_mutation_id=?9 "
    "AND echo_state='echoed' AND response_state='responded' AND authoritative_echo_revision>0)";

// ?1 root, ?2 upload, ?3 object, ?4 sequence, ?5 expected parent, ?6
// checksum text, ?7 size, ?8 client mutation id, ?9 platform key, ?10
// identity generation, ?11 creation evidence, ?12 modified time, ?13 USN,
// ?14 snapshot MD5.
constexpr std::string_view file_create_echo_settled_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "AND authority.active_authority_generation=echo.authority_generation "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN sync_tree_items AS item ON item.root_key=object.root_key AND item.item_id=object.linked_item_id "
    "AND item.scope_id=object.linked_scope_id "
    "JOIN platform_item_links AS link ON link.root_key=item.root_key AND link.item_id=item.item_id "
    "JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key "
    "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
    "JOIN operation_tasks AS task ON task.root_key=echo.root_key AND task.operation_id=echo.operation_id "
    "JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=echo.root_key "
    "AND snapshot.local_object_id=echo.local_object_id AND snapshot.sequence=echo.sequence "
    "JOIN operation_attempts AS attempt ON attempt.root_key=echo.root_key AND attempt.operation_id=echo.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.local_object_id=?3 AND echo.sequence=?4 "
    "AND echo.expected_mutation_kind='file_create' AND echo.expected_item_kind='file' "
    "AND echo.expected_item_id IS NULL AND echo.expected_parent_item_id=?5 AND echo.expected_revision IS NULL "
    "AND lower(echo.expected_fingerprint)=?6 AND echo.expected_size=?7 AND echo.client_mutation_id=?8 "
    "AND echo.echo_state='echoed' AND echo.response_state='responded' AND echo.authoritative_echo_revision>=0 "
    "AND object.platform_key=?9 AND object.platform_identity_generation=?10 AND object.creation_evidence=?11 "
    "AND object.current_size=?7 AND object.current_modified_100ns=?12 AND object.observed_usn IS ?13 "
    "AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='awaiting_remote_echo' "
    "AND item.parent_item_id=echo.expected_parent_item_id AND item.kind='file' "
    "AND item.revision=echo.authoritative_echo_revision AND item.size=echo.expected_size "
    "AND lower(item.content_hash)=lower(echo.expected_fingerprint) "
    "AND link.identity_generation=object.platform_identity_generation AND link.link_state='planned' "
    "AND journal.planned_operation_id=echo.operation_id AND journal.status='planned' "
    "AND EXISTS(SELECT 1 FROM json_each(CASE WHEN json_valid(task.source_event_ids) THEN task.source_event_ids "
    "ELSE '[]' END) AS listed WHERE listed.value=journal.event_id) "
    "AND snapshot.snapshot_state='stable' AND snapshot.checksum_algorithm='md5' AND snapshot.checksum=?14 "
    "AND snapshot.size=?7 AND snapshot.platform_key=?9 AND snapshot.platform_identity_generation=?10 "
    "AND snapshot.creation_evidence=?11 AND snapshot.modified_100ns=?12 AND snapshot.observed_usn IS ?13 "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "AND attempt.state='succeeded' AND attempt.attempt_number>0 AND attempt.lease_generation>0 "
    "AND attempt.failure_category IS NULL)";

constexpr std::string_view planned_operation_for_event_sql =
    "SELECT planned_operation_id FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence=?3 AND event_id=?4 AND status='planned' LIMIT 1";

constexpr std::string_view planned_operation_for_sequence_sql =
    "SELECT planned_operation_id FROM local_observation_journal WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence=?3 AND status='planned' ORDER BY event_id LIMIT 1";

// Turns an untouched attempt 0 of a plan into the plan's marker attempt.
constexpr std::string_view plan_marker_sql =
    "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=0 WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=0 AND state IN ('pending','runnable') AND lease_generation IS NULL "
    "AND started_unix_ms IS NULL AND finished_unix_ms IS NULL AND failure_category IS NULL AND retry_count=0 "
    "AND checkpoint_revision=0 AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other "
    "WHERE other.root_key=?1 AND other.operation_id=?2 AND other.attempt_number<>0)";

constexpr std::string_view settle_plan_events_sql =
    "UPDATE local_observation_journal SET status='settled' WHERE root_key=?1 AND planned_operation_id=?2 "
    "AND status='planned'";

constexpr std::string_view settle_created_event_sql =
    "UPDATE local_observation_journal SET status='settled' WHERE root_key=?1 AND local_object_id=?2 "
    "AND sequence=?3 AND planned_operation_id=?4 AND status='planned'";

std::unexpected<StoreError> refused(std::string detail) {
  return journal_refusal(journal_invalid_transition, std::move(detail));
}

std::expected<bool, StoreError> exists(StateStore& store, std::string_view statement, sql::Params params) {
  auto found = store.connection().query_i64(statement, params);
  if (!found) return journal_failure(stage_read, found.error());
  return *found != 0;
}

std::expected<std::optional<std::string>, StoreError> one_text(StateStore& store, std::string_view statement,
                                                               sql::Params params) {
  auto row = sql::optional_row(
      store.connection().query_single_row(statement, params, [](const sql::Row& r) { return r.opt_text(0); }));
  if (!row) return journal_failure(stage_read, row.error());
  if (!*row) return std::nullopt;
  return std::move(**row);
}

std::expected<std::int64_t, StoreError> write(StateStore& store, std::string_view statement, sql::Params params) {
  auto changed = store.connection().execute(statement, params);
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  return *changed;
}

std::expected<StoredOperationTask, StoreError> load_task(StateStore& store, const RootKey& root_key,
                                                         const OperationId& operation_id) {
  auto task = load_operation_task(store, root_key, operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return journal_broken("no task for the echoed operation");
  return std::move(**task);
}

bool is_local_plan(const StoredOperationTask& task) {
  return task.intent == OperationIntent::reconcile_local_observation && task.executor_family == "metadata" &&
         std::holds_alternative<EncodedPayload>(task.payload);
}

bool is_handed_off_mutation(OperationIntent intent) {
  return intent == OperationIntent::create_remote_folder || intent == OperationIntent::rename_remote_item ||
         intent == OperationIntent::move_remote_item || intent == OperationIntent::delete_remote_item;
}

// Releases what waited for the operation and answers its closing.
std::expected<OutcomeCommitResult, StoreError> close(StateStore& store, const RootKey& root_key,
                                                     const LatestAttempt& latest) {
  if (auto released = release_settled_pending_attempts(store, root_key); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return OutcomeCommitResult(true, latest.attempt_number, OutcomeEffect::attempt_succeeded);
}

// A plan, or a mutation its hand-off names; anything else is refused.
std::expected<void, StoreError> check_plan_or_mutation(StateStore& store, const RootKey& root_key,
                                                       const StoredOperationTask& task) {
  auto source = one_text(store, handoff_source_sql, {root_key.view(), task.operation_id});
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) {
    if (!is_local_plan(task)) return refused("the echoed operation is no local plan");
    return {};
  }
  const auto* handoff = std::get_if<MutationEchoHandoffV1>(&task.payload);
  if (handoff == nullptr) return refused("the handed-off operation carries no hand-off");
  auto source_id = OperationId::from(**source);
  if (!source_id) return journal_broken("unbounded hand-off source");
  auto plan = load_task(store, root_key, *source_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (task.executor_family != "mutation" || !is_handed_off_mutation(task.intent) ||
      handoff->source_operation_id != **source || !is_local_plan(*plan)) {
    return refused("the hand-off does not lead from a local plan to this mutation");
  }
  return {};
}

std::expected<void, StoreError> source_identity_holds(StateStore& store, const RootKey& root_key,
                                                      const std::string& plan, bool target_finished) {
  auto plan_id = OperationId::from(plan);
  if (!plan_id) return journal_broken("unbounded plan id");
  auto proven = check_upload_source_identity(store, root_key, *plan_id, target_finished);
  if (!proven) return journal_broken("hand-off proof failed: " + proven.error().describe());
  if (!*proven) return refused("the echo is not the hand-off child's own");
  return {};
}

// The rename or move came back while the mutation's attempt was in flight.
std::expected<OutcomeCommitResult, StoreError> settle_in_flight(StateStore& store, const RootKey& root_key,
                                                                const OperationId& operation_id,
                                                                const LatestAttempt& latest, const std::string& plan,
                                                                std::int64_t now_unix_ms) {
  if (auto r = source_identity_holds(store, root_key, plan, false); !r) return std::unexpected(std::move(r.error()));
  if (latest.lease_generation.value_or(0) < 0) return journal_refusal(journal_invalid_operation, "negative lease");
  auto changed = write(store, succeed_in_flight_sql,
                       {root_key.view(), operation_id.view(), latest.attempt_number, latest.lease_generation,
                        now_unix_ms});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return refused("the in-flight attempt moved");
  if (auto r = source_identity_holds(store, root_key, plan, true); !r) return std::unexpected(std::move(r.error()));
  return close(store, root_key, latest);
}

// A mutation parked for its echo whose receipt the echo reconciled.
std::expected<OutcomeCommitResult, StoreError> settle_reconciled_block(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       const LatestAttempt& latest,
                                                                       std::int64_t now_unix_ms) {
  auto reconciled = exists(store, reconciled_receipt_sql,
                           {root_key.view(), operation_id.view(), latest.attempt_number, latest.lease_generation});
  if (!reconciled) return std::unexpected(std::move(reconciled.error()));
  if (!*reconciled) return OutcomeCommitResult::unchanged();
  if (latest.lease_generation.value_or(0) < 0) return journal_refusal(journal_invalid_operation, "negative lease");
  auto changed = write(store, succeed_reconciled_block_sql,
                       {root_key.view(), operation_id.view(), latest.attempt_number, latest.lease_generation,
                        now_unix_ms});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return refused("the blocked attempt moved");
  return close(store, root_key, latest);
}

std::expected<OutcomeCommitResult, StoreError> settle_plan_or_mutation(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       std::int64_t now_unix_ms) {
  auto latest = read_latest_attempt(store, root_key, operation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto plan = one_text(store, pending_namespace_echo_sql, {root_key.view(), operation_id.view()});
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (*plan) return settle_in_flight(store, root_key, operation_id, *latest, **plan, now_unix_ms);
  switch (latest->state) {
    case AttemptState::running: {
      if (!latest->lease_generation) return OutcomeCommitResult::unchanged();
      auto moved = transition_latest_attempt(store, root_key, operation_id, AttemptTransitionTarget::succeeded,
                                             latest->lease_generation, now_unix_ms);
      if (!moved) return std::unexpected(std::move(moved.error()));
      return close(store, root_key, *latest);
    }
    case AttemptState::blocked:
      return settle_reconciled_block(store, root_key, operation_id, *latest, now_unix_ms);
    default:
      return OutcomeCommitResult::unchanged();
  }
}

// ---- uploads ----

struct UploadFacts {
  const StoredOperationTask& task;
  const UploadContentPayloadV1& d;
  LatestAttempt latest;
};

bool leased_success(const LatestAttempt& latest) {
  return latest.state == AttemptState::succeeded && latest.lease_generation.has_value();
}

std::expected<std::optional<std::string>, StoreError> planned_for_event(StateStore& store, const RootKey& root_key,
                                                                        const UploadContentPayloadV1& d,
                                                                        const std::string& event_id) {
  const auto& p = d.snapshot_provenance;
  return one_text(store, planned_operation_for_event_sql,
                  {root_key.view(), sql::blob(p.local_object_id.view()), p.sequence, event_id});
}

// The update plan `plan` made the upload: settle the plan's events.
std::expected<void, StoreError> settle_update_plan(StateStore& store, const RootKey& root_key,
                                                   const UploadFacts& u, const std::string& plan, bool followup) {
  auto plan_id = OperationId::from(plan);
  if (!plan_id) return journal_broken("unbounded plan id");
  const OperationId upload = OperationId::from(u.task.operation_id).value();
  if (!followup) {
    auto bound = check_upload_source_plan_binding(store, root_key, upload, *plan_id, u.d, false);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) return refused("the upload is not bound to its plan");
  }
  auto marked = write(store, plan_marker_sql, {root_key.view(), plan});
  if (!marked) return std::unexpected(std::move(marked.error()));
  // A plain update's plan already carries its marker; a follow-up's plan gets it now.
  if (*marked != (followup ? 1 : 0)) return refused("the plan's first attempt is not as the upload left it");
  if (followup) {
    auto listed = list_uploads_for_journal_event(store, root_key, *plan_id);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!*listed) return refused("the plan's event is not settled through this upload");
  }
  auto settled = write(store, settle_plan_events_sql, {root_key.view(), plan});
  if (!settled) return std::unexpected(std::move(settled.error()));
  return {};
}

std::expected<OutcomeCommitResult, StoreError> settle_file_update(StateStore& store, const RootKey& root_key,
                                                                  const UploadFacts& u) {
  const auto& d = u.d;
  const auto& p = d.snapshot_provenance;
  if (!sql::fits_integer(p.sequence) || !sql::fits_integer(d.expected_revision) ||
      !sql::fits_integer(d.snapshot_size)) {
    return journal_refusal(journal_invalid_operation, "upload number out of range");
  }
  auto echoed = exists(store, file_update_echo_settled_sql,
                       {root_key.view(), u.task.operation_id, sql::blob(p.local_object_id.view()), p.sequence,
                        d.expected_item_id, d.expected_revision, d.snapshot_size, upload_checksum_text(d),
                        d.client_mutation_id});
  if (!echoed) return std::unexpected(std::move(echoed.error()));
  if (!*echoed || !leased_success(u.latest)) return refused("the update's echo or attempt is not settled");
  if (u.task.source_event_ids.empty()) return journal_broken("upload without a source event");
  const std::string& event = u.task.source_event_ids.front();
  auto plan = planned_for_event(store, root_key, d, event);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const bool followup = d.namespace_content_followup.has_value();
  if (!*plan) {
    if (!followup) return refused("the update's event has no plan");
    auto settled = settle_namespace_followup_event(store, root_key, OperationId::from(u.task.operation_id).value(),
                                                   event, d);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (!*settled) return refused("the follow-up's event is not as the upload was made from");
    return close(store, root_key, u.latest);
  }
  if (auto r = settle_update_plan(store, root_key, u, **plan, followup); !r) return std::unexpected(r.error());
  return close(store, root_key, u.latest);
}

std::expected<OutcomeCommitResult, StoreError> settle_file_create(StateStore& store, const RootKey& root_key,
                                                                  const UploadFacts& u) {
  const auto& d = u.d;
  const auto& p = d.snapshot_provenance;
  if (!sql::fits_integer(p.sequence) || !sql::fits_integer(d.snapshot_size) ||
      !sql::fits_integer(p.platform_identity_generation) || !sql::fits_integer(d.creation_evidence) ||
      !sql::fits_integer(d.modified_100ns) || (d.observed_usn && !sql::fits_integer(*d.observed_usn))) {
    return journal_refusal(journal_invalid_operation, "upload number out of range");
  }
  auto echoed = exists(store, file_create_echo_settled_sql,
                       {root_key.view(), u.task.operation_id, sql::blob(p.local_object_id.view()), p.sequence,
                        d.expected_parent_item_id, upload_checksum_text(d), d.snapshot_size, d.client_mutation_id,
                        sql::blob(p.platform_key.view()), p.platform_identity_generation, d.creation_evidence,
                        d.modified_100ns, d.observed_usn, d.snapshot_md5});
  if (!echoed) return std::unexpected(std::move(echoed.error()));
  if (!*echoed || !leased_success(u.latest)) return refused("the creation's echo or attempt is not settled");
  auto plan = one_text(store, planned_operation_for_sequence_sql,
                       {root_key.view(), sql::blob(p.local_object_id.view()), p.sequence});
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan || **plan != u.task.operation_id) return refused("the creation's event is planned by another operation");
  auto settled = write(store, settle_created_event_sql,
                       {root_key.view(), sql::blob(p.local_object_id.view()), p.sequence, u.task.operation_id});
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*settled != 1) return refused("the creation's event moved");
  return close(store, root_key, u.latest);
}

std::expected<OutcomeCommitResult, StoreError> settle_upload(StateStore& store, const RootKey& root_key,
                                                             const StoredOperationTask& task,
                                                             const UploadContentPayloadV1& d) {
  if (task.intent != OperationIntent::upload_content || task.executor_family != "transfer") {
    return refused("an upload payload on another kind of task");
  }
  auto latest = read_latest_attempt(store, root_key, OperationId::from(task.operation_id).value());
  if (!latest) return std::unexpected(std::move(latest.error()));
  const UploadFacts u{task, d, *latest};
  return d.unlinked_file_create ? settle_file_create(store, root_key, u) : settle_file_update(store, root_key, u);
}

}  // namespace

std::expected<OutcomeCommitResult, StoreError> settle_echoed_operation(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       std::int64_t now_unix_ms) {
  auto task = load_task(store, root_key, operation_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (const auto* upload = std::get_if<UploadContentPayloadV1>(&task->payload)) {
    return settle_upload(store, root_key, *task, *upload);
  }
  if (auto r = check_plan_or_mutation(store, root_key, *task); !r) return std::unexpected(std::move(r.error()));
  return settle_plan_or_mutation(store, root_key, operation_id, now_unix_ms);
}

}  // namespace velmora::core
