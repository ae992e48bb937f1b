#include "store/remote_apply/refresh_selection.h"

#include <limits>
#include <string_view>
#include <utility>

#include "store/operation_store/remote_apply_task_reads.h"
#include "store/db/row_columns.h"
#include "store/db/store_transaction.h"
#include "store/remote_apply/refresh_sql.h"
#include "store/roots/item_placement.h"
#include "store/roots/transaction_rows.h"

namespace velmora::core {

namespace {

using Fail = std::unexpected<StoreError>;

constexpr auto select_text =
    "SELECT task.operation_id, attempt.attempt_number, state.item_id, state.scope_id, tree.revision, tree.size,"
    " tree.content_hash, link.link_token, link.identity_generation, state.platform_identity_generation,"
    " authority.active_authority_generation"
    " FROM operation_tasks AS task"
    " JOIN operation_attempts AS attempt ON" + latest_attempt_of_task +
    " JOIN item_runtime_states AS state ON state.root_key=task.root_key"
    " AND state.item_id=json_extract(task.affected_identities,'$[0]')"
    " JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN platform_item_links AS link ON link.root_key=state.root_key AND link.item_id=state.item_id"
    " JOIN root_authority_state AS authority ON authority.root_key=state.root_key"
    " WHERE task.root_key=?1 AND" + refresh_task_shape +
    " AND task.expected_revision=state.pending_revision AND" + refresh_attempt_open +
    " AND NOT EXISTS(SELECT 1 FROM operation_dependencies AS dependency"
    " JOIN operation_attempts AS prerequisite ON prerequisite.root_key=dependency.root_key"
    " AND prerequisite.operation_id=dependency.depends_on_operation_id"
    " AND prerequisite.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=dependency.root_key AND latest.operation_id=dependency.depends_on_operation_id)"
    " WHERE dependency.root_key=task.root_key AND dependency.operation_id=task.operation_id"
    " AND prerequisite.state<>'succeeded')"
    " AND tree.scope_id=state.scope_id AND tree.kind='file' AND tree.tombstone=0"
    " AND tree.revision=state.pending_revision AND tree.size IS NOT NULL AND tree.content_hash IS NOT NULL"
    " AND tree.content_hash=state.pending_content_fingerprint AND scope.role<>'reader'"
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='present'"
    " AND state.content_presence IN ('partially_resident','resident') AND state.local_mutation_state='clean'"
    " AND state.conflict_state='none' AND state.pending_remote_action='content'"
    " AND state.pending_content_version IS NULL AND state.platform_identity_generation=link.identity_generation"
    " AND link.scope_id=state.scope_id AND link.link_state='present'"
    " ORDER BY CASE task.priority WHEN 'p0_deadline' THEN 1 WHEN 'p1_interactive' THEN 2"
    " WHEN 'p2_safety' THEN 3 WHEN 'p3_user_mutation' THEN 4 ELSE 5 END, task.created_order, task.operation_id"
    " LIMIT 1";
constexpr std::string_view select_sql = select_text;

std::expected<RefreshResidentCandidate, StoreError> candidate_of(RefreshResidentCandidateRow row, std::uint64_t dispatch_value) {
  if (row.revision < 0 || !row.size || *row.size < 0) return broken_stored_data("refresh candidate: revision or size");
  auto hash = row.content_hash ? parse_content_hash_hex(*row.content_hash) : std::nullopt;
  if (!hash) return broken_stored_data("refresh candidate: content hash");
  if (row.platform_identity_generation != row.link_identity_generation || row.link_identity_generation < 1)
    return broken_stored_data("refresh candidate: identity generation");
  auto token = LinkToken::from_bytes(row.link_token);
  if (!token) return broken_stored_data("refresh candidate: link token");
  if (row.active_authority_generation < 0)
    return broken_stored_data("refresh candidate: authority generation");
  if (row.attempt_number < 0 || row.attempt_number == std::numeric_limits<std::int64_t>::max())
    return broken_stored_data("refresh candidate: attempt number");

  return RefreshResidentCandidate{std::move(row.operation_id),
                                  row.attempt_number + 1,
                                  std::move(row.item_id),
                                  std::move(row.scope_id),
                                  row.revision,
                                  *row.size,
                                  *hash,
                                  *token,
                                  row.link_identity_generation,
                                  row.active_authority_generation,
                                  SerializedPlacement{},
                                  dispatch_value};
}

}  // namespace

std::expected<std::optional<RefreshResidentCandidate>, StoreError> select_refresh_resident_candidate(
    StateStore& store, const RootKey& root_key, std::uint64_t dispatch_value) {
  return in_transaction(
      store, sql::TransactionBehavior::deferred,
      [&]() -> std::expected<std::optional<RefreshResidentCandidate>, StoreError> {
        auto row = sql::optional_row(store.connection().query_single_row(select_sql, {root_key.view()}, &read_refresh_resident_candidate));
        if (!row) return Fail(store_row_failure(StoreOperation::load, row.error(), "refresh candidate"));
        if (!*row) return std::nullopt;
        auto candidate = candidate_of(std::move(**row), dispatch_value);
        if (!candidate) return Fail(candidate.error());
        auto placement = resolve_item_placement(store, root_key.view(), candidate->scope_id, candidate->item_id);
        if (!placement) return Fail(placement.error());
        candidate->placement = std::move(*placement);
        return std::move(*candidate);
      });
}

}  // namespace velmora::core
