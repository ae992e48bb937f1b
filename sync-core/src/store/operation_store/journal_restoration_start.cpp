#include "store/operation_store/journal_restoration_start.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "model/item_state/placement.h"
#include "model/json/codec.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_restoration_apply.h"
#include "store/operation_store/journal_restoration_context.h"
#include "store/operation_store/journal_transaction.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 the operation to start.
constexpr std::string_view pending_restoration_sql =
    "SELECT task.payload FROM operation_tasks AS task "
    "JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "AND attempt.attempt_number=0 AND attempt.state='pending' "
    "WHERE task.root_key=?1 AND task.operation_id=?2 AND task.intent='reconcile_local_observation' "
    "AND CASE WHEN json_valid(task.payload) THEN json_type(task.payload,'$.payload.NamespaceRestorationV1')='object' "
    "ELSE 0 END "
    "AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS c WHERE c.root_key=task.root_key "
    "AND c.operation_id=task.operation_id) ORDER BY task.operation_id LIMIT 1";

constexpr std::string_view block_pending_sql =
    "UPDATE operation_attempts SET state='blocked', failure_category='namespace_restoration_required' "
    "WHERE root_key=?1 AND operation_id=?2 AND attempt_number=0 AND state='pending'";

constexpr std::string_view insert_running_attempt_sql =
    "INSERT INTO operation_attempts(root_key, operation_id, attempt_number, state, lease_generation, "
    "not_before_unix_ms, started_unix_ms, finished_unix_ms, retry_count, failure_category, checkpoint_revision) "
    "VALUES (?1, ?2, 1, 'running', ?3, NULL, ?4, NULL, 0, NULL, 0)";

constexpr std::string_view insert_checkpoint_sql =
    "INSERT INTO remote_apply_checkpoints(root_key, operation_id, idempotency_key, attempt_number, item_id, "
    "revision, link_token, identity_generation, effect, expected_prior_presence, phase, terminal_disposition, "
    "prepared_context_json) VALUES (?1, ?2, ?2, 1, ?3, ?4, ?5, ?6, 'relocate_same_link', 'online_only', "
    "'running_lease', NULL, ?7)";

// ?1 root, ?2 item, ?3 scope, ?4 parent, ?5 authority generation.
constexpr auto tree_facts_text =
    "SELECT t.name, " + restored_item_columns +
    ", l.link_token, l.identity_generation, l.link_state, t.revision FROM sync_tree_items AS t "
    "JOIN sync_scopes AS s ON s.root_key=t.root_key AND s.scope_id=t.scope_id "
    "JOIN root_authority_generations AS g ON g.root_key=t.root_key AND g.authority_generation=?5 "
    "JOIN platform_item_links AS l ON l.root_key=t.root_key AND l.item_id=t.item_id AND l.scope_id=t.scope_id "
    "LEFT JOIN platform_item_links AS pl ON pl.root_key=t.root_key AND pl.item_id=t.parent_item_id "
    "WHERE t.root_key=?1 AND t.item_id=?2 AND t.scope_id=?3 AND t.parent_item_id=?4 AND t.tombstone=0";
constexpr std::string_view tree_facts_sql = tree_facts_text;

struct TreeFactsRow {
  std::string name;
  RestoredItemRow item;
  sql::Bytes link_token;
  std::int64_t link_generation = 0;
  std::string link_state;
  std::int64_t revision = 0;
};

sql::Result<TreeFactsRow> read_tree_facts(const sql::Row& r) {
  TreeFactsRow t;
  sql::RowColumns columns(r);
  columns(t.name);
  read_restored_item(columns, t.item);
  columns(t.link_token)(t.link_generation)(t.link_state)(t.revision);
  return columns.finish(std::move(t));
}

// The tree facts are read before anything is written: an item the platform
// could not be shown is a store that no longer describes it.
std::expected<RestorationTreeFacts, StoreError> decode_tree_facts(const TreeFactsRow& t) {
  const auto refuse = [] { return journal_refusal(journal_invalid_stored_data, "the restored item's tree facts"); };
  auto item = check_restored_item(t.item);
  auto token = LinkToken::from_bytes(t.link_token);
  if (!item || validate_name_component(PlacementPlatform::windows, t.name) || t.name.size() > 1024 || !token ||
      t.link_generation < 1 || t.link_state != "present" || t.revision < 0) {
    return refuse();
  }
  RestorationTreeFacts facts;
  facts.name = t.name;
  facts.kind = item->kind;
  facts.size = item->size;
  facts.modified_unix_ms = item->modified_unix_ms;
  facts.root_tag = item->root_tag;
  facts.scope_path = t.item.scope_path;
  facts.parent_is_scope_root = t.item.parent_is_scope_root;
  facts.link_token = *token;
  facts.identity_generation = static_cast<std::uint64_t>(t.link_generation);
  facts.tree_revision = static_cast<std::uint64_t>(t.revision);
  return facts;
}

using Started = std::expected<std::optional<PreparedNamespaceRestoration>, StoreError>;

std::expected<std::optional<NamespaceRestorationV1>, StoreError> read_pending_restoration(StateStore& store,
                                                                                         const RootKey& root,
                                                                                         const OperationId& op) {
  auto payload = sql::optional_row(store.connection().query_single_row(
      pending_restoration_sql, {root.view(), op.view()}, [](const sql::Row& row) { return row.text(0); }));
  if (!payload) return journal_failure(stage_read, payload.error());
  if (!*payload) return std::optional<NamespaceRestorationV1>();
  auto document = json::read<StoredOperationPayloadDocument>(**payload);
  const auto* restoration = document ? std::get_if<NamespaceRestorationV1>(&document->payload) : nullptr;
  if (restoration == nullptr) return journal_refusal(journal_invalid_stored_data, "restoration payload");
  return std::optional<NamespaceRestorationV1>(*restoration);
}

// A same-link relocation starts with the one-step rename back; an exact-link
// restore renames nothing.
StoredNamespaceRestorationContext fresh_context(const NamespaceRestorationV1& r,
                                                const RestorationCallerGenerations& held) {
  StoredNamespaceRestorationContext c;
  c.source_facts_digest = r.canonical_facts_digest;
  c.provider_generation = held.provider;
  c.session_generation = held.session;
  c.plan_generation = held.plan;
  c.root_authority_generation = held.root_authority;
  if (r.restoration_kind == NamespaceRestorationKind::relocate_same_link) {
    c.case_only_recipe =
        StoredCaseOnlyRenameRecipe{DirectCaseOnlyRename{RemoteApplyCheckpointPhase::before_first_effect}};
  }
  return c;
}

std::expected<void, StoreError> write_running_lease(StateStore& store, const RootKey& root, const OperationId& op,
                                                    const NamespaceRestorationV1& r, std::int64_t lease,
                                                    std::int64_t now, const std::string& context) {
  if (lease < 0) return journal_refusal(journal_invalid_operation, "negative lease");
  auto attempt = store.connection().execute(insert_running_attempt_sql, {root.view(), op.view(), lease, now});
  if (!attempt) return journal_failure(stage_write_attempt, attempt.error());
  if (!sql::fits_integer(r.expected_revision) || !sql::fits_integer(r.identity_generation)) {
    return journal_refusal(journal_invalid_operation, "restoration number out of range");
  }
  auto checkpoint = store.connection().execute(
      insert_checkpoint_sql, {root.view(), op.view(), r.stable_item_id, r.expected_revision,
                              sql::blob(r.link_token.view()), r.identity_generation, context});
  if (!checkpoint) return journal_failure(stage_write_attempt, checkpoint.error());
  if (*checkpoint != 1) return journal_refusal(journal_invalid_transition, "the checkpoint was not written");
  return {};
}

Started start_in_transaction(StateStore& store, const RootKey& root, const RestorationCallerGenerations& held,
                             const OperationId& op, std::int64_t now) {
  auto pending = read_pending_restoration(store, root, op);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return std::nullopt;
  const NamespaceRestorationV1& r = **pending;
  if (r.root_authority_generation != held.root_authority) return std::nullopt;
  auto holds = restoration_facts_still_hold(store, root, r);
  if (!holds) return std::unexpected(std::move(holds.error()));
  if (!*holds) {
    auto blocked = block_pending_restoration(store, root, op);
    if (!blocked) return std::unexpected(std::move(blocked.error()));
    return std::nullopt;
  }
  auto lease = next_attempt_lease_generation(store, root, op);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto tree = load_restoration_tree_facts(store, root, r);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto latest = read_latest_attempt(store, root, op);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (latest->attempt_number != 0 || latest->state != AttemptState::pending) {
    return journal_refusal(journal_invalid_transition, "the restoration already has an attempt");
  }
  if (*lease < 0) return journal_refusal(journal_invalid_operation, "negative lease");
  const auto leased = static_cast<std::uint64_t>(*lease);
  StoredNamespaceRestorationContext context = fresh_context(r, held);
  auto target = prepare_restoration_apply_target(store, root, op, r, context, 1, leased, held);
  if (!target) return std::unexpected(std::move(target.error()));
  auto encoded = encode_namespace_restoration_context(context);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto written = write_running_lease(store, root, op, r, *lease, now, *encoded);
  if (!written) return std::unexpected(std::move(written.error()));
  return namespace_restoration_platform_proof(std::string(op.view()), 1, leased, held, r.canonical_facts_digest,
                                              std::move(context), std::move(*target), false);
}

}  // namespace

std::expected<std::optional<PreparedNamespaceRestoration>, StoreError> start_namespace_restoration_attempt(
    StateStore& store, const RootKey& root_key, const RestorationCallerGenerations& generations,
    const OperationId& operation_id, std::int64_t now_unix_ms) {
  if (now_unix_ms < 0) return journal_refusal(journal_invalid_operation, "negative time");
  return journal_transaction(
      store, [&] { return start_in_transaction(store, root_key, generations, operation_id, now_unix_ms); });
}

std::expected<void, StoreError> block_pending_restoration(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id) {
  auto changed = store.connection().execute(block_pending_sql, {root_key.view(), operation_id.view()});
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  if (*changed != 1) return journal_refusal(journal_invalid_transition, "the restoration is not pending");
  return {};
}

std::expected<RestorationTreeFacts, StoreError> load_restoration_tree_facts(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const NamespaceRestorationV1& r) {
  if (!sql::fits_integer(r.root_authority_generation)) {
    return journal_refusal(journal_invalid_operation, "authority generation out of range");
  }
  auto row = sql::optional_row(store.connection().query_single_row(
      tree_facts_sql, {root_key.view(), r.stable_item_id, r.scope_id, r.parent_item_id, r.root_authority_generation},
      read_tree_facts));
  if (!row) return journal_failure(stage_read, row.error());
  if (!*row) return journal_refusal(journal_invalid_stored_data, "no tree facts for the restored item");
  return decode_tree_facts(**row);
}

}  // namespace velmora::core
