#include "store/operation_tasks/native_effect_preconditions.h"

#include <string>
#include <utility>

#include "store/echo/echo_lookups.h"
#include "store/operation_tasks/statement_wrappers.h"

namespace velmora::core {

namespace {

// A condition that is false or NULL (a missing active generation, say)
// counts as failed: each branch is NOT COALESCE((condition),0).
constexpr std::string_view native_effect_head =
    "SELECT CASE"
    " WHEN NOT COALESCE((object.platform_key=?5 AND object.creation_evidence=?6 AND object.journal_id=?7"
    " AND object.lifecycle='present' AND object.kind=lease.item_kind AND object.kind=tree.kind"
    " AND link.platform_local_identity=object.platform_key AND link.link_state='present'),0) THEN 1"
    " WHEN NOT COALESCE((object.dirty_state='clean'),0) THEN 15"
    " WHEN NOT COALESCE((object.observed_usn>0 AND object.observed_usn=lease.expected_usn AND object.observed_usn<=?8"
    " AND link.last_validated_usn=object.observed_usn ),0) THEN 2"
    " WHEN NOT COALESCE((object.platform_identity_generation=lease.prior_identity_generation"
    " AND link.identity_generation=lease.target_identity_generation"
    " AND state.platform_identity_generation=lease.prior_identity_generation"
    " AND state.local_mutation_state='clean' AND state.conflict_state='none' AND state.placeholder_presence='present'"
    " AND state.remote_lifecycle='active'),0) THEN 3"
    " WHEN NOT COALESCE((scope.role IN ('owner','collaborator') AND tree.tombstone=0"
    " AND tree.revision=checkpoint.revision AND state.pending_revision=checkpoint.revision"
    " AND checkpoint.phase='platform_acknowledged' AND checkpoint.terminal_disposition IS NULL"
    " AND checkpoint.link_token=link.link_token"
    " AND checkpoint.identity_generation=lease.target_identity_generation AND checkpoint.identity_generation=?9"
    " AND attempt.state IN ('running','waiting_retry') AND attempt.attempt_number=(SELECT MAX(latest.attempt_number)"
    " FROM operation_attempts AS latest WHERE latest.root_key=attempt.root_key"
    " AND latest.operation_id=attempt.operation_id)),0) THEN 4"
    " WHEN NOT COALESCE((lease.source_local_identity=object.platform_key"
    " AND (lease.item_kind='folder' OR lease.logical_size=?10) AND lease.modified_unix_ms=?11"
    " AND lease.protected_component=?12"
    " AND lease.target_root_tag=platform.registration_tag AND lease.target_root_tag=root.root_tag"
    " AND (checkpoint.effect<>'relocate_same_link' OR lease.item_kind='folder'"
    " OR object.current_size=lease.logical_size)),0) THEN 5"
    " WHEN NOT COALESCE((NOT EXISTS(SELECT 1 FROM operation_tasks AS prior_task"
    " JOIN operation_attempts AS prior_attempt USING(root_key,operation_id)"
    " WHERE prior_task.root_key=?1 AND prior_task.operation_id<>checkpoint.operation_id"
    " AND prior_task.affected_identities=json_array(tree.item_id)"
    " AND prior_attempt.checkpoint_revision>0 AND prior_attempt.state NOT IN ('succeeded','cancelled')"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS prior_native"
    " WHERE prior_native.root_key=prior_task.root_key AND prior_native.operation_id=prior_task.operation_id"
    " AND prior_native.link_token<>link.link_token))"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS prior_checkpoint"
    " WHERE prior_checkpoint.root_key=?1 AND prior_checkpoint.item_id=tree.item_id"
    " AND prior_checkpoint.operation_id<>checkpoint.operation_id AND prior_checkpoint.link_token=link.link_token"
    " AND prior_checkpoint.phase IN ('effect_started','platform_acknowledged')"
    " AND prior_checkpoint.terminal_disposition IS NULL)),0) THEN 6"
    " WHEN ?14<>0 THEN 7"
    " WHEN NOT COALESCE((NOT EXISTS(SELECT 1 FROM preoperation_proposals WHERE root_key=?1"
    " AND local_object_id=object.local_object_id AND completion_state<>'completed')),0) THEN 8"
    " WHEN NOT COALESCE((NOT EXISTS(SELECT 1 FROM mutation_echo_expectations echo WHERE echo.root_key=?1"
    " AND echo.local_object_id=object.local_object_id AND echo.echo_state<>'echoed' AND NOT ";

constexpr std::string_view native_effect_tail =
    " AND echo.operation_id NOT IN(SELECT value FROM json_each(?15)))),0) THEN 9"
    " WHEN NOT COALESCE((?13=1 OR NOT EXISTS(SELECT 1 FROM stable_content_snapshots WHERE root_key=?1"
    " AND local_object_id=object.local_object_id)),0) THEN 10"
    " WHEN ?16<>0 THEN 11"
    " WHEN NOT COALESCE((NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations WHERE root_key=?1"
    " AND item_id=tree.item_id AND state IN ('pending','blocked'))),0) THEN 12"
    " WHEN NOT COALESCE((NOT EXISTS(SELECT 1 FROM local_terminal_absences WHERE root_key=?1"
    " AND local_object_id=object.local_object_id)),0) THEN 13"
    " WHEN NOT COALESCE((NOT EXISTS(SELECT 1 FROM local_replacement_lanes WHERE root_key=?1"
    " AND (old_local_object_id=object.local_object_id OR new_local_object_id=object.local_object_id))),0) THEN 14"
    " ELSE 0 END"
    " FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " AND link.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " AND state.scope_id=link.scope_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id"
    " AND tree.scope_id=state.scope_id"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=tree.root_key"
    " AND checkpoint.item_id=tree.item_id"
    " JOIN remote_apply_lease_facts AS lease USING(root_key,operation_id,attempt_number)"
    " JOIN operation_attempts AS attempt USING(root_key,operation_id,attempt_number)"
    " JOIN sync_root_platforms AS platform ON platform.root_key=tree.root_key"
    " LEFT JOIN root_authority_state AS authority ON authority.root_key=tree.root_key"
    " LEFT JOIN root_authority_generations AS root ON root.root_key=authority.root_key"
    " AND root.authority_generation=authority.active_authority_generation"
    " WHERE object.root_key=?1 AND checkpoint.operation_id=?2"
    " AND checkpoint.attempt_number=?3 AND object.linked_item_id=?4"
    // The present object first, then the one at the lease's prior generation.
    " ORDER BY (object.lifecycle='present') DESC,"
    " (object.platform_identity_generation=lease.prior_identity_generation) DESC"
    " LIMIT 1";

}  // namespace

const std::string& native_effect_precondition_sql() {
  static const std::string text =
      std::string(native_effect_head) + namespace_undo_completed_condition("echo") + std::string(native_effect_tail);
  return text;
}

sql::Result<std::optional<NativeEffectPrecondition>> check_native_effect_preconditions(
    sql::Connection& conn, const RootKey& root_key, const NativeEffectPreconditionFacts& f) {
  auto code = native_effect_precondition_code(
      conn, native_effect_precondition_sql(),
      {root_key.view(), f.operation_id, f.attempt_number, f.item_id, f.platform_key.bytes(), f.creation_evidence,
       sql::blob(f.journal_id), f.highest_usn, f.identity_generation, f.logical_size, f.modified_unix_ms,
       f.protected_component, f.snapshots_allowed, f.first_refusal, f.tolerated_echo_operations_json,
       f.second_refusal});
  if (!code) return std::unexpected(std::move(code.error()));
  if (!*code) return std::optional<NativeEffectPrecondition>{};
  if (**code < 0 || **code > 15) {
    sql::DatabaseError e;
    e.kind = sql::DatabaseErrorKind::integral_value_out_of_range;
    e.message = "precondition code " + std::to_string(**code);
    return std::unexpected(std::move(e));
  }
  return std::optional<NativeEffectPrecondition>(static_cast<NativeEffectPrecondition>(**code));
}

}  // namespace velmora::core
