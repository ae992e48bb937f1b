#include "store/local_conflict_store/remote_tombstone_task.h"

#include <string>
#include <utility>

#include "store/operation_store/operation_task_match.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 item, ?3 operation, ?4 revision.
//
// The removal's own checkpoint does not compete with it; any other one of the
// item still open (or stopped on a mismatch that may yet be retried) does.
// A task planned by an older bootstrap is only carried on once its removal
// has started under the root's current tag: starting a new one needs the
// current baseline's word that the item is gone.
constexpr auto eligible_task_text =
    "SELECT " + stored_task_facts_columns +
    " FROM operation_tasks AS task"
    " JOIN item_runtime_states AS state ON state.root_key=task.root_key AND state.item_id=?2"
    " JOIN sync_scopes AS scope ON scope.root_key=state.root_key AND scope.scope_id=state.scope_id"
    " JOIN root_authority_state AS authority ON authority.root_key=task.root_key"
    " JOIN root_authority_generations AS active ON active.root_key=authority.root_key"
    " AND active.authority_generation=authority.active_authority_generation"
    " JOIN sync_root_platforms AS platform ON platform.root_key=task.root_key AND platform.platform='windows'"
    " AND platform.registration_tag=active.root_tag"
    " WHERE task.root_key=?1 AND task.operation_id=?3 AND task.expected_revision=?4"
    " AND state.pending_remote_action='tombstone' AND state.pending_revision=?4"
    " AND state.local_mutation_state='clean' AND state.conflict_state='none'"
    " AND state.placeholder_presence='present'"
    " AND scope.role IN ('owner','collaborator')"
    " AND NOT EXISTS(SELECT 1 FROM sync_tree_items AS gone WHERE gone.root_key=state.root_key"
    " AND gone.item_id=state.item_id)"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS other WHERE other.root_key=state.root_key"
    " AND other.item_id=state.item_id AND other.operation_id<>task.operation_id"
    " AND other.phase<>'writer_committed'"
    " AND (other.terminal_disposition IS NULL OR other.terminal_disposition='blocked_mismatch'))"
    " AND EXISTS(SELECT 1 FROM scope_root_identities AS anchor JOIN sync_tree_items AS folder"
    " ON folder.root_key=anchor.root_key AND folder.item_id=anchor.item_id AND folder.scope_id=anchor.scope_id"
    " WHERE anchor.root_key=state.root_key AND anchor.scope_id=state.scope_id AND folder.kind='folder'"
    " AND folder.tombstone=0)"
    " AND (EXISTS(SELECT 1 FROM bootstrap_baselines AS baseline WHERE baseline.root_key=task.root_key"
    " AND baseline.generation=task.generation)"
    " OR EXISTS(SELECT 1 FROM remote_apply_checkpoints AS started JOIN remote_apply_lease_facts AS lease"
    " ON lease.root_key=started.root_key AND lease.operation_id=started.operation_id"
    " AND lease.attempt_number=started.attempt_number"
    " WHERE started.root_key=task.root_key AND started.operation_id=task.operation_id"
    " AND started.effect='remove_same_link' AND started.phase IN ('effect_started','platform_acknowledged')"
    " AND started.terminal_disposition IS NULL AND lease.target_root_tag=active.root_tag))";
constexpr std::string_view eligible_task_sql = eligible_task_text;

}  // namespace

std::expected<bool, StoreError> load_eligible_remote_tombstone_task(StateStore& store, const RootKey& root_key,
                                                                   std::string_view item_id,
                                                                   const OperationId& operation_id,
                                                                   std::int64_t revision) {
  // The planned task facts are those of the bootstrap-absence removal, which
  // follow from the stored row's plan and generation; the match proves them.
  auto matching = find_matching_operation_task(store, root_key, item_id, operation_id, revision);
  if (!matching) return std::unexpected(std::move(matching.error()));
  if (!*matching) return false;
  if (revision < 0) return std::unexpected(StoreError::invalid_input("invalid revision " + std::to_string(revision)));

  auto rows = store.connection().query_rows(
      eligible_task_sql, {root_key.view(), item_id, operation_id.view(), revision}, read_stored_task_facts);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->empty()) return false;
  // The same comparison once more on the row the eligibility read selected.
  return is_bootstrap_absence_removal(rows->front(), item_id, operation_id, revision);
}

}  // namespace velmora::core
