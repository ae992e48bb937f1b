#include "store/operation_store/journal_restoration_planning.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "model/json/parse.h"
#include "model/operation/definition.h"
#include "model/operation/identifier_text.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_namespace_handoffs.h"
#include "store/operation_store/journal_restoration_context.h"
#include "store/operation_store/journal_restoration_start.h"
#include "store/operation_store/journal_transaction.h"
#include "store/operation_store/namespace_handoff_source_row.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view restoration_precondition =
    "namespace permission restoration requires later writer materialization";

// ?1 root, ?2 item, ?3 parent, ?4 before placement, ?5 name.
constexpr std::string_view delete_still_in_place_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS t JOIN namespace_reservations AS n "
    "ON n.root_key=t.root_key AND n.scope_id=t.scope_id "
    "WHERE t.root_key=?1 AND t.item_id=?2 AND t.tombstone=0 AND t.parent_item_id IS ?3 "
    "AND n.reservation_owner_kind='item' AND n.reservation_owner_id=t.item_id AND n.parent_identity IS ?3 "
    "AND n.collision_key=json_extract(?4,'$.collision_key') AND n.selected_name=?5)";

constexpr std::string_view relabel_restoration_sql =
    "UPDATE operation_attempts SET failure_category='namespace_restoration_required' "
    "WHERE root_key=?1 AND operation_id=?2 AND state='blocked' AND failure_category='namespace_changes_required'";

constexpr std::string_view conflict_echo_sql =
    "UPDATE mutation_echo_expectations SET echo_state='conflicted', authoritative_echo_revision=?3 "
    "WHERE root_key=?1 AND operation_id=?2 AND echo_state='pending' AND authoritative_echo_revision IS NULL";

constexpr std::string_view relabel_reconcile_sql =
    "UPDATE operation_attempts SET failure_category='reconcile_mutation' "
    "WHERE root_key=?1 AND operation_id=?2 AND state='blocked' AND failure_category='namespace_changes_required'";

constexpr std::string_view block_journal_entry_sql =
    "UPDATE local_observation_journal SET status='blocked' "
    "WHERE root_key=?1 AND local_object_id=?2 AND planned_operation_id=?3 AND status='planned'";

// The restoration the row describes; none when the row's facts are not
// those of a clean item renamed, moved or deleted locally.
std::expected<std::optional<NamespaceRestorationV1>, StoreError> restoration_of(const NamespaceHandoffSourceRow& s,
                                                                               const OperationId& mutation,
                                                                               std::uint64_t authority) {
  using Answer = std::optional<NamespaceRestorationV1>;
  auto document = json::read<StoredOperationPayloadDocument>(s.source_payload);
  if (!document || !std::holds_alternative<EncodedPayload>(document->payload)) {
    return journal_refusal(journal_invalid_transition, "the hand-off source is not a local mutation plan");
  }
  auto object = LocalObjectId::from_bytes(s.local_object_id);
  auto token = LinkToken::from_bytes(s.link_token);
  if (!is_bounded_identifier(s.source_operation_id) || !object || !token || !s.observed_journal_id ||
      s.observed_journal_id->size() != 8 || !s.observed_usn || !s.link_last_validated_usn || s.sequence < 0 ||
      *s.observed_usn < 0 || s.platform_identity_generation < 0 || s.tree_revision < 0 ||
      s.link_identity_generation < 0 || *s.link_last_validated_usn < 0 || s.expected_revision < 0) {
    return Answer();
  }
  NamespaceRestorationV1 r;
  const std::string& kind = s.expected_mutation_kind;
  const bool relocate =
      (kind == "rename" && s.journal_kind == "renamed") || (kind == "move" && s.journal_kind == "moved");
  if (relocate) {
    if (s.object_lifecycle != "present" || s.object_dirty_state != "dirty" || s.preterminal_facts_digest)
      return Answer();
  } else if (kind == "delete" && s.journal_kind == "deleted") {
    if (s.object_lifecycle != "missing" || s.object_dirty_state != "delete_pending") return Answer();
    const auto zero = [](std::uint8_t b) { return b == 0; };
    const auto& digest = s.preterminal_facts_digest;
    if (!digest || digest->size() != 32 || std::all_of(digest->begin(), digest->end(), zero)) {
      return journal_refusal(journal_invalid_transition, "the delete has no preterminal facts digest");
    }
    r.restoration_kind = NamespaceRestorationKind::restore_existing_exact_link;
    Digest32 preterminal{};
    std::copy(digest->begin(), digest->end(), preterminal.begin());
    r.preterminal_facts_digest = preterminal;
  } else {
    return Answer();
  }
  r.source_namespace_operation_id = std::string(mutation.view());
  r.root_authority_generation = authority;
  r.local_object_id = *object;
  r.link_token = *token;
  r.identity_generation = static_cast<std::uint64_t>(s.platform_identity_generation);
  r.stable_item_id = s.expected_item_id;
  r.scope_id = s.tree_scope_id;
  r.parent_item_id = s.tree_parent_item_id;
  r.local_sequence = static_cast<std::uint64_t>(s.sequence);
  r.expected_revision = static_cast<std::uint64_t>(s.expected_revision);
  r.canonical_before_placement = s.before_placement;
  std::copy(s.observed_journal_id->begin(), s.observed_journal_id->end(), r.usn_journal_id.begin());
  r.last_validated_usn = static_cast<std::uint64_t>(*s.observed_usn);
  return Answer(std::move(r));
}

std::expected<OperationDefinition, StoreError> restoration_definition(const NamespaceHandoffSourceRow& s,
                                                                      std::string operation_id,
                                                                      NamespaceRestorationV1 r) {
  auto events = json::read<std::vector<std::string>>(s.source_event_ids);
  if (!events) return journal_refusal(journal_invalid_stored_data, "source event ids of the hand-off source");
  OperationDefinitionParts parts;
  parts.idempotency_key = operation_id;
  parts.operation_id = std::move(operation_id);
  parts.source_event_ids = std::move(*events);
  parts.affected_identities = {r.stable_item_id};
  parts.expected_revision = r.expected_revision;
  parts.preconditions = {std::string(restoration_precondition)};
  parts.intent = OperationIntent::reconcile_local_observation;
  parts.priority = OperationLane::p3_user_mutation;
  parts.payload = OperationPayload{std::move(r)};
  auto definition = build_operation_definition(std::move(parts));
  if (!definition) return journal_refusal(journal_invalid_transition, "the restoration does not make an operation");
  return std::move(*definition);
}

std::expected<bool, StoreError> plan_from_row(StateStore& store, const RootKey& root,
                                              const NamespaceHandoffSourceRow& s,
                                              const OperationId& mutation, std::uint64_t authority,
                                              const std::optional<Digest32>& undo_snapshot) {
  auto restoration = restoration_of(s, mutation, authority);
  if (!restoration) return std::unexpected(std::move(restoration.error()));
  if (!*restoration) return false;
  NamespaceRestorationV1& r = **restoration;
  r.canonical_facts_digest = namespace_restoration_facts_digest(r);
  r.selected_undo_snapshot = undo_snapshot;
  std::string operation_id = undo_snapshot
                                 ? std::string(namespace_undo_operation_prefix) + s.source_operation_id
                                 : namespace_restoration_operation_id(root.view(), s.source_operation_id, r);
  auto definition = restoration_definition(s, std::move(operation_id), std::move(r));
  if (!definition) return std::unexpected(std::move(definition.error()));
  auto inserted = insert_operation_task(store, root, namespace_restoration_plan_id,
                                        std::span<const OperationDefinition>(&*definition, 1));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return true;
}

// The name a placement text gives, when it is JSON with a string component.
std::optional<std::string> placement_component(const std::optional<std::string>& placement) {
  if (!placement) return std::nullopt;
  auto value = json::parse(*placement);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* component = value->find("component");
  if (component == nullptr || !component->is_string()) return std::nullopt;
  return component->text();
}

// The record still shows the item where and as it was before the local
// change, at the revision the change was made against.
std::expected<bool, StoreError> shows_item_before_change(StateStore& store, const RootKey& root,
                                                        const NamespaceHandoffCandidate& c,
                                                        const RemoteItemRecord& record) {
  const auto* live = std::get_if<RemoteLiveItem>(&record.state);
  if (live == nullptr || !live->kind || !c.expected_revision || *c.expected_revision < 0 ||
      *c.expected_revision != record.revision) {
    return false;
  }
  const auto before_name = placement_component(c.before_placement);
  if (!before_name || *before_name != live->name) return false;
  if (c.expected_mutation_kind == "rename" || c.expected_mutation_kind == "move") {
    return c.expected_parent_item_id == live->parent_item_id;
  }
  if (c.expected_mutation_kind != "delete") return false;
  auto exists = store.connection().query_i64(
      delete_still_in_place_sql,
      {root.view(), record.item_id, live->parent_item_id, c.before_placement, live->name});
  if (!exists) return journal_failure(stage_read, exists.error());
  return *exists != 0;
}

std::expected<void, StoreError> expect_one(std::expected<std::int64_t, sql::DatabaseError> changed,
                                           std::string_view stage, bool& all_one) {
  if (!changed) return journal_failure(stage, changed.error());
  all_one = all_one && *changed == 1;
  return {};
}

std::expected<NamespaceHandoffOutcome, StoreError> conflict_handoff(StateStore& store, const RootKey& root,
                                                                    const NamespaceHandoffCandidate& c,
                                                                    const RemoteItemRecord& record) {
  if (record.revision < 0) return journal_refusal(journal_invalid_operation, "negative record revision");
  auto& conn = store.connection();
  bool all_one = true;
  auto echo = expect_one(conn.execute(conflict_echo_sql, {root.view(), c.echo_operation_id, record.revision}),
                         stage_write_receipt, all_one);
  if (!echo) return std::unexpected(std::move(echo.error()));
  auto attempt = expect_one(conn.execute(relabel_reconcile_sql, {root.view(), c.mutation_operation_id}),
                            stage_write_attempt, all_one);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  auto entry = expect_one(conn.execute(block_journal_entry_sql, {root.view(), sql::blob(c.local_object_id.view()),
                                                                 c.echo_operation_id}),
                          stage_write_attempt, all_one);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!all_one) return journal_refusal(journal_invalid_transition, "the hand-off moved while it was conflicted");
  return NamespaceHandoffOutcome::conflicted;
}

std::expected<NamespaceHandoffOutcome, StoreError> restore_handoff(StateStore& store, const RootKey& root,
                                                                   const NamespaceHandoffCandidate& c) {
  auto mutation = OperationId::from(c.mutation_operation_id);
  if (!mutation) return journal_refusal(journal_invalid_operation, "mutation operation id");
  if (c.authority_generation < 0) return journal_refusal(journal_invalid_stored_data, "negative authority generation");
  auto planned =
      plan_namespace_restoration(store, root, *mutation, static_cast<std::uint64_t>(c.authority_generation), {});
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (!*planned) return NamespaceHandoffOutcome::none;
  auto changed = store.connection().execute(relabel_restoration_sql, {root.view(), mutation->view()});
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  if (*changed != 1) return journal_refusal(journal_invalid_transition, "the hand-off is no longer held back");
  return NamespaceHandoffOutcome::restoration_planned;
}

// The undo's restoration planned and committed; none when there is nothing
// to undo.
std::expected<std::optional<OperationId>, StoreError> plan_undo(StateStore& store, const RootKey& root,
                                                               const NamespaceUndoRequest& request,
                                                               std::uint64_t authority) {
  using Answer = std::optional<OperationId>;
  auto candidate = load_namespace_undo_candidate(store, root, request.selection);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  if (!*candidate || (*candidate)->selection_digest != request.selection_digest) return Answer();
  auto undo_id = OperationId::from(std::string(namespace_undo_operation_prefix) + (*candidate)->source_operation_id);
  if (!undo_id) return Answer();
  auto mutation = OperationId::from((*candidate)->mutation_operation_id);
  if (!mutation) return journal_refusal(journal_invalid_operation, "mutation operation id of the undo");
  auto planned = plan_namespace_restoration(store, root, *mutation, authority, request.undo_snapshot);
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (!*planned) return Answer();
  return Answer(std::move(*undo_id));
}

}  // namespace

std::expected<bool, StoreError> plan_namespace_restoration(StateStore& store, const RootKey& root_key,
                                                           const OperationId& mutation_operation_id,
                                                           std::uint64_t authority_generation,
                                                           const std::optional<Digest32>& undo_snapshot) {
  if (undo_snapshot) {
    auto usn = lookup_selected_undo_observation(store, root_key, mutation_operation_id);
    if (!usn) return std::unexpected(std::move(usn.error()));
    if (!*usn) return false;
  }
  if (!sql::fits_integer(authority_generation)) {
    return journal_refusal(journal_invalid_operation, "authority generation out of range");
  }
  auto row = load_namespace_handoff_source_row(store.connection(), root_key, mutation_operation_id.view(),
                                               static_cast<std::int64_t>(authority_generation),
                                               undo_snapshot.has_value());
  if (!row) return journal_failure(stage_read, row.error());
  if (!*row) return false;
  return plan_from_row(store, root_key, **row, mutation_operation_id, authority_generation, undo_snapshot);
}

std::expected<NamespaceHandoffOutcome, StoreError> reconcile_namespace_handoff_record(
    StateStore& store, const RootKey& root_key, const RemoteItemRecord& record) {
  if (std::holds_alternative<RemoteUnknownTombstone>(record.state)) return NamespaceHandoffOutcome::none;
  auto candidates = list_blocked_namespace_handoffs(store, root_key);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  const NamespaceHandoffCandidate* match = nullptr;
  for (const NamespaceHandoffCandidate& c : *candidates) {
    if (!c.matches_remote_record(record)) continue;
    if (match != nullptr) return NamespaceHandoffOutcome::none;
    match = &c;
  }
  if (match == nullptr) return NamespaceHandoffOutcome::none;
  auto restore = shows_item_before_change(store, root_key, *match, record);
  if (!restore) return std::unexpected(std::move(restore.error()));
  if (*restore) return restore_handoff(store, root_key, *match);
  return conflict_handoff(store, root_key, *match, record);
}

std::expected<std::optional<PreparedNamespaceRestoration>, StoreError> undo_namespace_change(
    StateStore& store, const RootKey& root_key, const NamespaceUndoRequest& request,
    const RestorationCallerGenerations& generations, std::int64_t now_unix_ms) {
  // Every answer but a planned undo leaves nothing written.
  auto planned = journal_transaction(store, [&]() -> std::expected<Kept<std::optional<OperationId>>, StoreError> {
    auto undo = plan_undo(store, root_key, request, generations.root_authority);
    if (!undo) return std::unexpected(std::move(undo.error()));
    if (!*undo) return drop(std::move(*undo));
    return keep(std::move(*undo));
  });
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (!*planned) return std::nullopt;
  return start_namespace_restoration_attempt(store, root_key, generations, **planned, now_unix_ms);
}

}  // namespace velmora::core
