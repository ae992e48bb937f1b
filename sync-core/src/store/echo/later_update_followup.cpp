#include "store/echo/later_update_followup.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/item_state/identity.h"
#include "store/observed_delete_store/local_file_deletion_proof.h"
#include "store/db/receipt_certificate_sql.h"
#include "store/conflicts/replaced_file_echo_lineage.h"
#include "store/local_objects/echo_replacement_followups.h"
#include "store/operation_tasks/upload_source_plan.h"
#include "store/remote_tree/settled_file_update_echo.h"

namespace velmora::core {

namespace {

constexpr int max_steps = 16;

constexpr std::string_view upload_receipt_certificate_sql = upload_receipt_certificate_text;

// ?1 root, ?2 the current echo's operation, ?3 object, ?4 item, ?5 current
// sequence, ?6 first sequence, ?7 current revision, ?8 current content
// version, ?9 snapshots must continue the identity, ?10 deletion proven.
// Ordered by sequence, two rows: a second continuation makes the walk
// ambiguous.
constexpr std::string_view continuing_updates_sql =
    "SELECT later.operation_id FROM mutation_echo_expectations AS current "
    "JOIN mutation_echo_expectations AS later ON later.root_key=current.root_key AND later.local_object_id=?3 "
    "AND later.expected_item_id=?4 "
    "JOIN local_objects AS object ON object.root_key=later.root_key AND object.local_object_id=later.local_object_id "
    "JOIN local_observation_journal AS entry ON entry.root_key=later.root_key "
    "AND entry.local_object_id=later.local_object_id AND entry.sequence=later.sequence "
    "JOIN operation_tasks AS plan ON plan.root_key=entry.root_key AND plan.operation_id=entry.planned_operation_id "
    "WHERE current.root_key=?1 AND current.operation_id=?2 "
    "AND (object.lifecycle='present' OR (object.lifecycle='replaced' AND object.dirty_state='clean') "
    "OR (?10 AND object.lifecycle='missing')) "
    "AND later.sequence>?5 AND later.sequence<=?6+16 AND later.expected_mutation_kind='file_update' "
    "AND later.expected_revision=?7 AND later.request_content_version=?8 AND later.authoritative_echo_revision>?7 "
    "AND later.expected_parent_item_id IS current.expected_parent_item_id "
    "AND later.expected_placement IS current.expected_placement "
    "AND later.authority_generation=current.authority_generation "
    "AND (NOT ?9 OR EXISTS(SELECT 1 FROM stable_content_snapshots AS before "
    "JOIN stable_content_snapshots AS after ON after.root_key=before.root_key "
    "AND after.local_object_id=later.local_object_id AND after.sequence=later.sequence "
    "WHERE before.root_key=current.root_key AND before.local_object_id=current.local_object_id "
    "AND before.sequence=current.sequence AND after.platform_key=before.platform_key "
    "AND after.platform_identity_generation=before.platform_identity_generation "
    "AND after.creation_evidence=before.creation_evidence AND after.journal_id=before.journal_id "
    "AND after.observed_usn>before.observed_usn)) "
    "AND entry.after_placement=later.expected_placement AND entry.suppression_operation_id IS NULL "
    "AND plan.intent='reconcile_local_observation' AND plan.executor_family='metadata' "
    "AND EXISTS(SELECT 1 FROM json_each(plan.source_event_ids) AS source WHERE source.value=entry.event_id) "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.draft_intent')='update_content' "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.lane.stable_item_id')=later.expected_item_id "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.identity_generation')="
    "object.platform_identity_generation "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')="
    "later.authority_generation "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')=later.sequence "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.revision')=?7 "
    "AND json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.content_version')=?8 "
    "AND lower(json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base.fingerprint'))="
    "lower(current.expected_fingerprint) "
    "AND (SELECT COUNT(*) FROM operation_dependencies AS dep WHERE dep.root_key=later.root_key "
    "AND dep.operation_id=later.operation_id)=1 "
    "AND EXISTS(SELECT 1 FROM operation_dependencies AS dep WHERE dep.root_key=later.root_key "
    "AND dep.operation_id=later.operation_id AND dep.depends_on_operation_id=plan.operation_id) "
    "AND EXISTS(SELECT 1 FROM operation_attempts AS first WHERE first.root_key=plan.root_key "
    "AND first.operation_id=plan.operation_id AND first.attempt_number=0 AND first.state='succeeded' "
    "AND first.failure_category IS NULL) "
    "ORDER BY later.sequence,later.operation_id LIMIT 2";

using Facts = std::optional<EchoReceiptFacts>;

// The deleted object's own settled deletion echo proves the deletion; only
// then may the walk pass through a missing object.
std::expected<bool, StoreError> deletion_proven(StateStore& store, const RootKey& root_key,
                                                const EchoReceiptFacts& first) {
  auto object = LocalObjectId::from_bytes(first.local_object_id);
  if (!object) return false;
  auto deletion = find_deletion_echo_operation(store, root_key, *object);
  if (!deletion) return std::unexpected(std::move(deletion.error()));
  if (!*deletion) return false;
  auto operation = OperationId::from(**deletion);
  if (!operation) return false;
  auto facts = load_settled_file_update_echo(store, root_key, *operation, {});
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (!*facts || (*facts)->local_object_id != first.local_object_id ||
      (*facts)->expected_item_id != first.expected_item_id) {
    return false;
  }
  return prove_local_file_deletion(store, root_key, **facts);
}

// A continuing save answers for the walk when it settled, or its
// replacement is accounted for; otherwise its own settlement with the
// widened acknowledgement rules carries the walk on, or nothing does.
std::expected<std::optional<bool>, StoreError> settle_step(StateStore& store, const RootKey& root_key,
                                                           const OperationId& later, bool allow_missing_object,
                                                           Facts& next) {
  auto planned = load_upload_source_plan(store, root_key, later);
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (!*planned) return false;
  auto settled = load_settled_file_update_echo(store, root_key, later, {});
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*settled) return true;
  for (auto check : {&echo_replacement_destination_placement, &check_replaced_file_echo_lineage}) {
    auto yes = check(store, root_key, later);
    if (!yes) return std::unexpected(std::move(yes.error()));
    if (*yes) return true;
  }
  auto widened = load_settled_file_update_echo(store, root_key, later, {false, true, allow_missing_object});
  if (!widened) return std::unexpected(std::move(widened.error()));
  if (!*widened) return false;
  next = std::move(*widened);
  return std::nullopt;
}

}  // namespace

std::expected<bool, StoreError> later_update_echo_followup(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id,
                                                           bool allow_missing_object) {
  auto first = load_settled_file_update_echo(store, root_key, operation_id, {false, true, allow_missing_object});
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return false;
  auto deleted = deletion_proven(store, root_key, **first);
  if (!deleted) return std::unexpected(std::move(deleted.error()));

  OperationId current = operation_id;
  EchoReceiptFacts at = **first;
  for (int step = 0; step < max_steps; ++step) {
    auto rows = store.connection().query_rows(
        continuing_updates_sql,
        {root_key.view(), current.view(), sql::blob(first->value().local_object_id), at.expected_item_id,
         at.sequence, first->value().sequence, at.authoritative_echo_revision, at.content_version,
         allow_missing_object, *deleted},
        [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
    if (!rows) return std::unexpected(store_db_failure(StoreOperation::migration, rows.error()));
    if (rows->size() != 1) return false;
    auto later = OperationId::from(rows->front());
    if (!later) return false;
    Facts next;
    auto answer = settle_step(store, root_key, *later, allow_missing_object, next);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (*answer) return **answer;
    current = *later;
    at = std::move(*next);
  }
  return false;
}

std::expected<bool, StoreError> create_echo_unplanned_namespace_receipt(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id) {
  auto unsettled = store.connection().query_rows(upload_receipt_certificate_sql,
                                                 {root_key.view(), operation_id.view(), 1, 0},
                                                 [](const sql::Row& r) { return r.text(1); }, sql::Caching::uncached);
  if (!unsettled) return std::unexpected(store_db_failure(StoreOperation::migration, unsettled.error()));
  return unsettled->empty();
}

}  // namespace velmora::core
