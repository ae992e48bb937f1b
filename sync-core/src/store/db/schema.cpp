#include "store/db/schema.h"

#include <algorithm>
#include <array>
#include <limits>

#include "store/db/schema/conflicts.h"
#include "store/db/schema/deletes.h"
#include "store/db/schema/echo.h"
#include "store/db/schema/item_runtime.h"
#include "store/db/schema/journal.h"
#include "store/db/schema/local_conflicts.h"
#include "store/db/schema/local_objects.h"
#include "store/db/schema/plans.h"
#include "store/db/schema/remote_tree.h"
#include "store/db/schema/replacement.h"
#include "store/db/schema/roots.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

using namespace schema;

// Creation order, in the seventeen batches the store has always used.
constexpr std::array<std::string_view, store_schema_statement_count> statements = {
    // 1
    sync_roots,
    local_tree_entries,
    item_local_links,
    sync_checkpoints,
    task_plans,
    tasks,
    event_journal,
    local_scan_dedup,
    task_checkpoints,
    unknown_tombstones,
    final_plan_remote_placements,
    final_plan_local_placements,
    final_plan_local_collision_idx,
    final_plan_tasks,
    bootstrap_tasks,
    bootstrap_baselines,
    bootstrap_link_retentions,
    sync_scopes,
    bootstrap_scopes,
    sync_tree_items,
    bootstrap_tree_items,
    sync_scopes_root_idx,
    sync_tree_parent_idx,
    sync_tree_scope_parent_idx,
    bootstrap_tree_scope_parent_idx,
    // 2
    operation_tasks,
    operation_dependencies,
    operation_attempts,
    transfer_checkpoints,
    mutation_receipts,
    operation_tasks_executor_priority_created_idx,
    operation_attempts_state_not_before_idx,
    mutation_receipts_client_mutation_idx,
    // 3
    sync_root_platforms,
    item_runtime_states,
    platform_item_links,
    resident_ranges,
    namespace_reservations,
    conflict_records,
    recovery_records,
    placeholder_effect_authorizations,
    scope_root_identities,
    // 4
    remote_apply_checkpoints,
    remote_apply_lease_facts,
    conflict_generations,
    local_collision_projection,
    local_scan_identity_projection,
    // 5
    recovery_registrations,
    preservation_checkpoints,
    preservation_checkpoints_root_phase_operation_idx,
    recovery_records_root_resolution_state_idx,
    recovery_records_root_resolution_notification_idx,
    conflict_records_root_work_keyset_idx,
    conflict_generations_root_work_keyset_idx,
    // 6
    root_authority_generations,
    root_authority_state,
    preservation_work_items,
    preservation_work_total_order_unique,
    preservation_receipts,
    // 7
    tasks_plan_order_idx,
    local_collision_projection_root_scan_key_idx,
    namespace_reservations_root_owner_idx,
    operation_tasks_immutable,
    // 8
    local_objects,
    local_observation_journal,
    preoperation_proposals,
    stable_content_snapshots,
    mutation_echo_expectations,
    mutation_echo_handoffs,
    local_objects_current_platform_idx,
    local_objects_current_link_idx,
    local_objects_dirty_keyset_idx,
    local_observation_journal_status_keyset_idx,
    preoperation_proposals_pending_recovery_keyset_idx,
    stable_content_snapshots_state_idx,
    mutation_echo_expectations_pending_idx,
    local_objects_identity_immutable,
    local_observation_journal_immutable,
    local_observation_journal_compact,
    preoperation_proposals_immutable,
    stable_content_snapshots_immutable,
    mutation_echo_expectations_immutable,
    mutation_echo_handoffs_immutable,
    // 9
    namespace_reservations_local_object_owner_idx,
    local_terminal_deletion_facts,
    local_terminal_absences,
    local_replacement_lanes,
    local_mutation_plan_reservation_history,
    local_mutation_plan_reservation_history_immutable,
    local_mutation_plan_reservation_history_retained,
    // 10
    native_echo_acknowledgements,
    native_echo_ack_pending_idx,
    native_echo_ack_immutable,
    // 11
    local_replacement_bind_obligations,
    local_replacement_bind_pending_idx,
    local_replacement_bind_active_item_idx,
    local_replacement_bind_obligation_immutable,
    // 12
    directory_delete_seals,
    directory_delete_members,
    directory_delete_member_objects,
    directory_delete_member_items,
    directory_delete_members_no_update,
    directory_delete_members_no_delete,
    directory_delete_seals_immutable,
    directory_delete_seals_no_delete,
    // 13
    observed_local_deletes,
    observed_local_delete_members,
    observed_local_delete_scopes,
    observed_local_delete_scope_immutable,
    observed_local_delete_scope_retained,
    observed_local_delete_facts_retained,
    observed_local_delete_members_sealed,
    observed_local_delete_pass_idx,
    observed_local_delete_facts_immutable,
    observed_local_delete_members_immutable,
    observed_local_delete_members_retained,
    // 14
    root_switch_control,
    root_switch_registry,
    root_switch_control_immutable,
    root_switch_control_retained,
    root_switch_registry_monotonic,
    root_switch_registry_retained,
    // 15
    subtree_stage_headers,
    subtree_stage_rows,
    remote_item_causes,
    subtree_checkpoint_item_idx,
    subtree_operation_item_idx,
    subtree_echo_item_idx,
    // 16
    local_conflict_attention,
    local_conflict_sources,
    local_conflict_source_base_immutable,
    // 17
    local_conflict_original_retirements,
    local_conflict_original_retirement_active,
    local_conflict_original_retirement_immutable,
    local_conflict_original_retirement_retained,
    local_conflict_source_link_retained,
    local_conflict_business_children,
    local_conflict_business_child_operation,
    local_conflict_business_child_immutable,
    local_conflict_business_child_retained,
};

}  // namespace

std::span<const std::string_view> store_schema_statements() noexcept { return statements; }

namespace {

// Length of the Unicode White_Space character at the start of `s` (UTF-8), or 0.
std::size_t white_space_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> tokens(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    if (const auto w = white_space_length(text.substr(i)); w > 0) {
      i += w;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && white_space_length(text.substr(i)) == 0) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string normalize_sql_text(std::string_view sql) {
  while (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  std::string out;
  out.reserve(sql.size());
  for (std::string_view t : tokens(sql, std::numeric_limits<std::size_t>::max())) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

std::optional<SchemaStatementHead> parse_schema_statement_head(std::string_view statement) {
  const auto words = tokens(statement, 4);
  if (words.size() < 2 || words[0] != "CREATE") return std::nullopt;
  std::string kind;
  std::size_t name_at = 2;
  if (words[1] == "TABLE") {
    kind = "table";
  } else if (words[1] == "INDEX") {
    kind = "index";
  } else if (words[1] == "TRIGGER") {
    kind = "trigger";
  } else if (words[1] == "UNIQUE" && words.size() > 2 && words[2] == "INDEX") {
    kind = "index";
    name_at = 3;
  } else {
    return std::nullopt;
  }
  if (words.size() <= name_at) return std::nullopt;
  std::string_view name = words[name_at];
  if (const auto paren = name.find('('); paren != std::string_view::npos) name = name.substr(0, paren);
  return SchemaStatementHead{std::move(kind), std::string(name)};
}

namespace {

StoreError schema_layout_mismatch() {
  return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema, std::nullopt,
                        StoreValidationFailure::canonical_schema_layout_mismatch);
}

}  // namespace

std::expected<SchemaStatementKey, StoreError> schema_statement_key(std::string_view statement) {
  auto head = parse_schema_statement_head(statement);
  if (!head) return std::unexpected(schema_layout_mismatch());
  return SchemaStatementKey{std::move(head->kind), std::move(head->name), normalize_sql_text(statement)};
}

namespace {

std::expected<void, StoreError> run_schema_statements(sql::Connection& conn) {
  for (std::string_view statement : statements) {
    auto r = conn.execute(statement, {}, sql::Caching::uncached);
    if (!r) return std::unexpected(store_error_at(StoreOperation::migration, r.error()));
  }
  auto version = conn.execute("PRAGMA user_version = 34", {}, sql::Caching::uncached);
  if (!version) return std::unexpected(store_error_at(StoreOperation::migration, version.error()));
  return {};
}

}  // namespace

// Its own frame rather than in_transaction: it runs on a bare connection
// before any StateStore exists, and a failed rollback of a half-created
// schema is reported as such instead of being dropped.
std::expected<void, StoreError> create_store_schema(sql::Connection& conn) {
  auto tx = conn.begin(sql::TransactionBehavior::deferred);
  if (!tx) return std::unexpected(store_error_at(StoreOperation::begin_transaction, tx.error()));
  if (auto created = run_schema_statements(conn); !created) {
    if (auto rolled = tx->rollback(); !rolled) {
      return std::unexpected(store_error_at(StoreOperation::rollback, rolled.error()));
    }
    return created;
  }
  auto committed = tx->commit();
  if (!committed) return std::unexpected(store_error_at(StoreOperation::commit, committed.error()));
  return {};
}

std::expected<void, StoreError> expected_store_schema(sql::Connection& conn) {
  std::vector<SchemaStatementKey> expected;
  expected.reserve(statements.size());
  for (std::string_view statement : statements) {
    auto key = schema_statement_key(statement);
    if (!key) return std::unexpected(std::move(key.error()));
    expected.push_back(std::move(*key));
  }
  std::sort(expected.begin(), expected.end());

  constexpr std::string_view read_schema =
      "SELECT type, name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name";
  auto actual = conn.query_rows(
      read_schema, {},
      [](const sql::Row& row) -> sql::Result<SchemaStatementKey> {
        auto type = row.text(0);
        if (!type) return std::unexpected(type.error());
        auto name = row.text(1);
        if (!name) return std::unexpected(name.error());
        auto text = row.opt_text(2);
        if (!text) return std::unexpected(text.error());
        return SchemaStatementKey{std::move(*type), std::move(*name),
                                  normalize_sql_text(text->value_or(std::string()))};
      },
      sql::Caching::uncached);
  if (!actual) return std::unexpected(store_error_at(StoreOperation::migration, actual.error()));
  std::sort(actual->begin(), actual->end());
  if (*actual != expected) return std::unexpected(schema_layout_mismatch());
  return {};
}

sql::Result<std::int64_t> schema_object_count(sql::Connection& conn) {
  return conn.query_i64("SELECT COUNT(*) FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'", {}, sql::Caching::uncached);
}

std::expected<void, StoreError> check_store_schema_version(sql::Connection& conn) {
  auto version = conn.query_i64("PRAGMA user_version", {}, sql::Caching::uncached);
  if (!version) return std::unexpected(store_error_at(StoreOperation::open, version.error()));
  if (*version != store_schema_version)
    return std::unexpected(StoreError::db(StoreOperation::open, StoreErrorKind::incompatible_schema));
  return expected_store_schema(conn);
}

}  // namespace velmora::core
