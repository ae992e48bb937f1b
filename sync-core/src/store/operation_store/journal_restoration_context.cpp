#include "store/operation_store/journal_restoration_context.h"

#include <span>
#include <string_view>
#include <variant>

#include "model/json/codec.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_transaction.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/item_runtime/prepared_context.h"
#include "store/reservations/restore_staging_name.h"

namespace velmora::core {
namespace {

constexpr sql::ConstText running_attempts_text =
    "SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 "
    "AND state='running' AND lease_generation=?4";
constexpr std::string_view running_attempts_sql = running_attempts_text;
constexpr auto clean_running_attempts_text = running_attempts_text + " AND failure_category IS NULL";
constexpr std::string_view clean_running_attempts_sql = clean_running_attempts_text;

// ?1 root, ?2 the namespace operation undone (the hand-off's target), ?3
// authority generation, ?4 restore (1) or relocation (0), ?5 object, ?6
// sequence, ?7 item, ?8 revision, ?9 before placement, ?10 journal id, ?11
// last validated USN, ?12 selected undo snapshot (1/0), ?13 identity
// generation, ?14 scope, ?15 parent, ?16 link token, ?17 preterminal digest.
// A restore reads its USN facts from the acknowledgement before the delete.
constexpr std::string_view restoration_facts_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS h "
    "JOIN mutation_echo_expectations AS e ON e.root_key=h.root_key AND e.operation_id=h.source_operation_id "
    "JOIN local_observation_journal AS j ON j.root_key=e.root_key AND j.local_object_id=e.local_object_id "
    "AND j.sequence=e.sequence "
    "JOIN local_objects AS o ON o.root_key=e.root_key AND o.local_object_id=e.local_object_id "
    "JOIN sync_tree_items AS t ON t.root_key=e.root_key AND t.item_id=e.expected_item_id "
    "JOIN item_runtime_states AS r ON r.root_key=t.root_key AND r.item_id=t.item_id "
    "JOIN sync_scopes AS s ON s.root_key=t.root_key AND s.scope_id=t.scope_id "
    "JOIN platform_item_links AS l ON l.root_key=t.root_key AND l.item_id=t.item_id "
    "JOIN root_authority_state AS a ON a.root_key=h.root_key "
    "LEFT JOIN local_observation_journal AS prior ON ?4 AND prior.root_key=j.root_key "
    "AND prior.local_object_id=j.local_object_id AND prior.sequence=j.sequence-1 "
    "LEFT JOIN local_terminal_deletion_facts AS d ON ?4 AND d.root_key=o.root_key "
    "AND d.local_object_id=o.local_object_id "
    "WHERE h.root_key=?1 AND h.mutation_operation_id=?2 AND e.authority_generation=?3 "
    "AND (CASE WHEN ?4 THEN e.expected_mutation_kind='delete' ELSE e.expected_mutation_kind IN ('rename','move') END) "
    "AND e.response_state='pending' AND e.scan_state='pending' AND e.echo_state='pending' "
    "AND e.authoritative_echo_revision IS NULL AND e.local_object_id=?5 AND e.sequence=?6 "
    "AND e.expected_item_id=?7 AND e.expected_revision=?8 "
    "AND j.planned_operation_id=h.source_operation_id "
    "AND (CASE WHEN ?4 THEN j.kind='deleted' ELSE j.kind IN ('renamed','moved') END) AND j.before_placement=?9 "
    "AND (CASE WHEN ?4 THEN prior.observed_journal_id ELSE j.observed_journal_id END)=?10 "
    "AND (CASE WHEN ?4 THEN prior.observed_usn WHEN ?12 THEN o.observed_usn ELSE j.observed_usn END)=?11 "
    "AND (CASE WHEN ?4 THEN o.lifecycle='missing' AND o.dirty_state='delete_pending' "
    "ELSE o.lifecycle='present' AND o.dirty_state='dirty' END) "
    "AND o.local_change_sequence=e.sequence AND o.journal_id=j.observed_journal_id "
    "AND o.observed_usn=(CASE WHEN ?12 THEN ?11 ELSE j.observed_usn END) "
    "AND o.linked_item_id=e.expected_item_id AND o.linked_scope_id=t.scope_id "
    "AND o.platform_identity_generation=?13 "
    "AND t.tombstone=0 AND t.scope_id=?14 AND t.parent_item_id=?15 AND t.revision=?8 "
    "AND r.applied_revision=?8 AND r.placeholder_presence='present' AND r.content_presence='online_only' "
    "AND r.local_mutation_state='clean' AND r.conflict_state='none' "
    "AND s.role IN ('owner','collaborator') "
    "AND l.link_state='present' AND l.link_token=?16 AND l.identity_generation=?13 "
    "AND l.platform_local_identity=o.platform_key AND l.last_validated_usn=?11 "
    "AND (NOT ?4 OR (d.deletion_sequence=e.sequence AND d.preterminal_clean=1 "
    "AND d.preterminal_lifecycle='present' AND d.preterminal_identity_generation=o.platform_identity_generation "
    "AND d.preterminal_linked_item_id=e.expected_item_id AND d.preterminal_linked_scope_id=o.linked_scope_id "
    "AND d.preterminal_placement=j.before_placement AND d.preterminal_facts_digest=?17 "
    "AND prior.kind='platform_acknowledgement' AND prior.observed_platform_key=o.platform_key "
    "AND prior.observed_generation=o.platform_identity_generation "
    "AND prior.observed_creation_evidence=o.creation_evidence AND prior.observed_journal_id IS NOT NULL "
    "AND prior.observed_usn>0)) "
    "AND a.active_authority_generation=?3 "
    "AND EXISTS(SELECT 1 FROM namespace_reservations AS n WHERE n.root_key=t.root_key AND n.scope_id=t.scope_id "
    "AND n.parent_identity=t.parent_item_id "
    "AND n.collision_key=json_extract(j.before_placement,'$.collision_key') "
    "AND n.reservation_owner_kind='item' AND n.reservation_owner_id=t.item_id "
    "AND n.selected_name=json_extract(CASE WHEN ?12 THEN o.current_placement ELSE j.before_placement END,"
    "'$.component')))";

// ?1 root, ?2 the rename's hand-off target.
constexpr std::string_view selected_undo_observation_sql =
    "SELECT o.observed_usn FROM mutation_echo_handoffs AS h "
    "JOIN mutation_echo_expectations AS e ON e.root_key=h.root_key AND e.operation_id=h.source_operation_id "
    "JOIN local_observation_journal AS j ON j.root_key=e.root_key AND j.local_object_id=e.local_object_id "
    "AND j.sequence=e.sequence "
    "JOIN local_objects AS o ON o.root_key=e.root_key AND o.local_object_id=e.local_object_id "
    "JOIN platform_item_links AS l ON l.root_key=o.root_key AND l.item_id=o.linked_item_id "
    "WHERE h.root_key=?1 AND h.mutation_operation_id=?2 "
    "AND e.expected_mutation_kind='rename' AND e.expected_item_kind='file' "
    "AND j.planned_operation_id=h.source_operation_id AND j.status='planned' "
    "AND o.lifecycle='present' AND o.dirty_state='dirty' AND o.local_change_sequence=e.sequence "
    "AND o.last_event_id=j.event_id AND o.last_order=j.durable_order AND o.current_placement=j.after_placement "
    "AND o.platform_key=j.observed_platform_key AND o.platform_identity_generation=j.observed_generation "
    "AND o.creation_evidence=j.observed_creation_evidence AND o.current_size=j.observed_size "
    "AND o.current_modified_100ns=j.observed_modified_100ns AND o.journal_id=j.observed_journal_id "
    "AND o.observed_usn>0 AND l.link_state='present' AND l.platform_local_identity=o.platform_key "
    "AND l.identity_generation=o.platform_identity_generation AND l.last_validated_usn=o.observed_usn "
    "AND ((j.source<>'cfapi' AND o.observed_usn=j.observed_usn) "
    "OR (j.source='cfapi' AND j.kind='renamed' AND j.observed_journal_id IS NOT NULL AND j.observed_usn>0 "
    "AND o.observed_usn>=j.observed_usn AND EXISTS(SELECT 1 FROM preoperation_proposals AS p "
    "WHERE p.root_key=j.root_key AND p.event_id=j.event_id AND p.local_object_id=j.local_object_id "
    "AND p.sequence=j.sequence AND p.proposal_kind='rename' AND p.decision_state='accepted' "
    "AND p.completion_state='completed' AND p.source_placement=j.before_placement "
    "AND p.destination_placement=j.after_placement)))";

// The running checkpoint of the restoration with its task's payload.
constexpr std::string_view running_restoration_sql =
    "SELECT task.payload, checkpoint.prepared_context_json FROM remote_apply_checkpoints AS checkpoint "
    "JOIN operation_tasks AS task ON task.root_key=checkpoint.root_key AND task.operation_id=checkpoint.operation_id "
    "WHERE checkpoint.root_key=?1 AND checkpoint.operation_id=?2 AND checkpoint.attempt_number=?3 "
    "AND checkpoint.idempotency_key=checkpoint.operation_id AND checkpoint.effect='relocate_same_link' "
    "AND checkpoint.expected_prior_presence='online_only' AND checkpoint.phase='running_lease' "
    "AND checkpoint.terminal_disposition IS NULL";

constexpr std::string_view replace_context_sql =
    "UPDATE remote_apply_checkpoints SET prepared_context_json=?5 WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=?3 AND phase='running_lease' AND terminal_disposition IS NULL "
    "AND prepared_context_json=?4";

constexpr std::size_t max_context_bytes = 65536;

constexpr std::string_view object_placement_sql =
    "SELECT current_placement FROM local_objects WHERE root_key=?1 AND local_object_id=?2";

std::expected<std::int64_t, StoreError> count_attempts(StateStore& store, std::string_view statement,
                                                      const RootKey& root, const OperationId& operation,
                                                      std::uint64_t attempt_number, std::uint64_t lease) {
  if (!sql::fits_integer(attempt_number) || !sql::fits_integer(lease)) {
    return journal_refusal(journal_invalid_operation, "attempt number or lease out of range");
  }
  auto count = store.connection().query_i64(statement, {root.view(), operation.view(), attempt_number, lease});
  if (!count) return journal_failure(stage_read, count.error());
  return *count;
}

struct RunningRestoration {
  std::string payload;
  std::optional<std::string> context;
};

std::expected<std::optional<RunningRestoration>, StoreError> read_running_restoration(
    StateStore& store, const RootKey& root, const CaseOnlyRenameStep& step) {
  auto row = sql::optional_row(store.connection().query_single_row(
      running_restoration_sql, {root.view(), step.operation_id.view(), step.attempt_number},
      [](const sql::Row& r) -> sql::Result<RunningRestoration> {
        RunningRestoration out;
        sql::RowColumns columns(r);
        columns(out.payload)(out.context);
        return columns.finish(std::move(out));
      }));
  if (!row) return journal_failure(stage_read, row.error());
  return std::move(*row);
}

// The context with its recipe moved by the step, ready to store.
std::expected<std::string, StoreError> advanced_context(StateStore& store, const RootKey& root,
                                                        const CaseOnlyRenameStep& step,
                                                        const RunningRestoration& running) {
  auto document = json::read<StoredOperationPayloadDocument>(running.payload);
  if (!document) return journal_refusal(journal_invalid_stored_data, document.error().describe());
  const auto* restoration = std::get_if<NamespaceRestorationV1>(&document->payload);
  if (restoration == nullptr) return journal_refusal(journal_invalid_transition, "not a namespace restoration");
  if (restoration->restoration_kind != NamespaceRestorationKind::relocate_same_link) {
    return journal_refusal(journal_stale_lease, "an exact-link restore makes no rename step");
  }
  auto holds = restoration_facts_still_hold(store, root, *restoration);
  if (!holds) return std::unexpected(std::move(holds.error()));
  if (!*holds) return journal_refusal(journal_stale_lease, "the restoration's facts changed");
  if (!running.context) return journal_refusal(journal_invalid_stored_data, "no prepared context");
  auto context = json::read<StoredNamespaceRestorationContext>(*running.context);
  if (!context) return journal_refusal(journal_invalid_stored_data, context.error().describe());
  if (!restoration_context_binds(*context, *restoration, step.generations)) {
    return journal_refusal(journal_stale_lease, "the prepared context belongs to other generations or facts");
  }
  if (!context->case_only_recipe) return journal_refusal(journal_stale_lease, "no case-only recipe");
  auto recipe = advance_case_only_recipe(*context->case_only_recipe, step.final_step);
  if (!recipe) return journal_refusal(journal_stale_lease, "the step does not follow from the recipe's stage");
  context->case_only_recipe = std::move(*recipe);
  return encode_namespace_restoration_context(*context);
}

std::expected<void, StoreError> advance_in_transaction(StateStore& store, const RootKey& root,
                                                       const CaseOnlyRenameStep& step) {
  auto running = read_running_restoration(store, root, step);
  if (!running) return std::unexpected(std::move(running.error()));
  if (!*running) return journal_refusal(journal_stale_lease, "no running checkpoint for the attempt");
  auto encoded = advanced_context(store, root, step, **running);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto count = count_running_attempts_with_lease(store, root, step.operation_id, step.attempt_number,
                                                 step.lease_generation);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count != 1) return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
  return replace_restoration_context(store, root, step.operation_id, step.attempt_number, *(*running)->context,
                                     *encoded);
}

}  // namespace

bool restoration_context_binds(const StoredNamespaceRestorationContext& c,
                               const NamespaceRestorationV1& restoration, const RestorationCallerGenerations& held) {
  return c.version == 1 && c.source_facts_digest == restoration.canonical_facts_digest &&
         c.provider_generation == held.provider && c.session_generation == held.session &&
         c.plan_generation == held.plan && c.root_authority_generation == held.root_authority &&
         c.root_authority_generation == restoration.root_authority_generation &&
         restore_name_matches(restoration.restoration_kind, c.case_only_recipe, c.source_facts_digest);
}

std::expected<void, StoreError> replace_restoration_context(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id,
                                                            std::uint64_t attempt_number,
                                                            const std::string& old_context,
                                                            const std::string& new_context) {
  auto changed = store.connection().execute(
      replace_context_sql, {root_key.view(), operation_id.view(), attempt_number, old_context, new_context});
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  if (*changed != 1) return journal_refusal(journal_stale_lease, "the context changed under the lease");
  return {};
}

std::expected<std::string, StoreError> encode_namespace_restoration_context(
    const StoredNamespaceRestorationContext& context) {
  std::string encoded = json::write(context);
  if (encoded.size() > max_context_bytes) return journal_refusal(journal_invalid_stored_data, "context too long");
  return encoded;
}

bool restore_name_matches(NamespaceRestorationKind kind, const std::optional<StoredCaseOnlyRenameRecipe>& recipe,
                          const Digest32& source_facts_digest) {
  const bool exact_link = kind == NamespaceRestorationKind::restore_existing_exact_link;
  if (!recipe) return exact_link;
  if (exact_link) return false;
  if (const auto* direct = std::get_if<DirectCaseOnlyRename>(&*recipe)) {
    return direct->stage != RemoteApplyCheckpointPhase::after_temporary_effect;
  }
  const auto& temporary = std::get<TemporaryCaseOnlyRename>(*recipe);
  return temporary.temporary_component ==
         restore_staging_name(std::span<const std::uint8_t, 12>(source_facts_digest.data(), 12));
}

std::optional<StoredCaseOnlyRenameRecipe> advance_case_only_recipe(const StoredCaseOnlyRenameRecipe& recipe,
                                                                   bool final_step) {
  using Stage = RemoteApplyCheckpointPhase;
  if (const auto* direct = std::get_if<DirectCaseOnlyRename>(&recipe)) {
    if (direct->stage != Stage::before_first_effect || !final_step) return std::nullopt;
    return StoredCaseOnlyRenameRecipe{DirectCaseOnlyRename{Stage::after_final_effect}};
  }
  TemporaryCaseOnlyRename temporary = std::get<TemporaryCaseOnlyRename>(recipe);
  if (temporary.stage == Stage::before_first_effect && !final_step) {
    temporary.stage = Stage::after_temporary_effect;
  } else if (temporary.stage == Stage::after_temporary_effect && final_step) {
    temporary.stage = Stage::after_final_effect;
  } else {
    return std::nullopt;
  }
  return StoredCaseOnlyRenameRecipe{std::move(temporary)};
}

std::expected<std::int64_t, StoreError> count_running_attempts_with_lease(StateStore& store, const RootKey& root_key,
                                                                         const OperationId& operation_id,
                                                                         std::uint64_t attempt_number,
                                                                         std::uint64_t lease_generation) {
  return count_attempts(store, running_attempts_sql, root_key, operation_id, attempt_number, lease_generation);
}

std::expected<std::int64_t, StoreError> count_clean_running_attempts_with_lease(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const OperationId& operation_id,
                                                                               std::uint64_t attempt_number,
                                                                               std::uint64_t lease_generation) {
  return count_attempts(store, clean_running_attempts_sql, root_key, operation_id, attempt_number,
                        lease_generation);
}

std::expected<bool, StoreError> restoration_facts_still_hold(StateStore& store, const RootKey& root_key,
                                                             const NamespaceRestorationV1& r) {
  if (r.selected_undo_snapshot) {
    auto mutation = OperationId::from(r.source_namespace_operation_id);
    if (!mutation) return false;  // no operation of the journal carries such an id
    auto usn = lookup_selected_undo_observation(store, root_key, *mutation);
    if (!usn) return std::unexpected(std::move(usn.error()));
    if (*usn != r.last_validated_usn) return false;
  }
  if (!sql::fits_integer(r.root_authority_generation) || !sql::fits_integer(r.local_sequence) ||
      !sql::fits_integer(r.identity_generation) || !sql::fits_integer(r.expected_revision) ||
      !sql::fits_integer(r.last_validated_usn)) {
    return journal_refusal(journal_invalid_operation, "restoration number out of range");
  }
  const bool restore = r.restoration_kind == NamespaceRestorationKind::restore_existing_exact_link;
  std::optional<std::span<const std::uint8_t>> preterminal;
  if (r.preterminal_facts_digest) preterminal = std::span<const std::uint8_t>(*r.preterminal_facts_digest);
  auto holds = store.connection().query_i64(
      restoration_facts_sql,
      {root_key.view(), r.source_namespace_operation_id, r.root_authority_generation, restore,
       sql::blob(r.local_object_id.view()), r.local_sequence, r.stable_item_id, r.expected_revision,
       r.canonical_before_placement, sql::blob(r.usn_journal_id), r.last_validated_usn,
       r.selected_undo_snapshot.has_value(),
       r.identity_generation, r.scope_id, r.parent_item_id, sql::blob(r.link_token.view()), preterminal});
  if (!holds) return journal_failure(stage_read, holds.error());
  return *holds != 0;
}

std::expected<std::optional<std::uint64_t>, StoreError> lookup_selected_undo_observation(
    StateStore& store, const RootKey& root_key, const OperationId& mutation_operation_id) {
  auto usn = sql::optional_row(store.connection().query_single_row(
      selected_undo_observation_sql, {root_key.view(), mutation_operation_id.view()},
      [](const sql::Row& row) { return row.i64(0); }));
  if (!usn) return journal_failure(stage_read, usn.error());
  if (!*usn) return std::optional<std::uint64_t>();
  if (**usn < 0) return journal_refusal(journal_invalid_stored_data, "negative observed USN");
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**usn));
}

std::expected<void, StoreError> advance_case_only_rename_stage(StateStore& store, const RootKey& root_key,
                                                              const CaseOnlyRenameStep& step) {
  if (!sql::fits_integer(step.attempt_number)) return journal_refusal(journal_invalid_operation, "attempt number");
  if (!sql::fits_integer(step.lease_generation)) return journal_refusal(journal_invalid_operation, "lease");
  return journal_transaction(store, [&] { return advance_in_transaction(store, root_key, step); });
}

std::expected<std::optional<std::string>, StoreError> read_local_object_placement(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  const LocalObjectId& local_object_id) {
  auto placement = sql::optional_row(store.connection().query_single_row(
      object_placement_sql, {root_key.view(), sql::blob(local_object_id.view())},
      [](const sql::Row& row) { return row.text(0); }));
  if (!placement) return journal_failure(stage_read, placement.error());
  return std::move(*placement);
}

}  // namespace velmora::core
