#include "store/operation_tasks/planned_task_admission.h"

#include "store/db/sql_text.h"
#include "store/db/store_predicate.h"
#include "store/operation_tasks/placeholder_plan_admission.h"
#include "store/reservations/current_plan_task.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 now. Everything after the plan table's name, which is one of
// two fixed texts.
constexpr sql::ConstText ready_from =
    " AS source JOIN task_plans AS plan ON plan.root_key=source.root_key"
    " JOIN operation_tasks AS admitted ON admitted.root_key=source.root_key AND admitted.operation_id=source.task_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=source.root_key"
    " AND tree.item_id=json_extract(source.affected,'$[0]') AND tree.revision=source.expected_revision"
    " AND tree.tombstone=0"
    " JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id"
    " AND scope.role IN ('owner','collaborator')"
    " JOIN sync_tree_items AS parent ON parent.root_key=tree.root_key AND parent.item_id=tree.parent_item_id"
    " AND parent.kind='folder' AND parent.tombstone=0"
    " JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id"
    " AND link.link_state='planned' AND link.platform_local_identity IS NULL AND link.last_validated_usn IS NULL"
    " AND link.identity_generation="
    "json_extract(admitted.payload,'$.payload.PlaceholderMaterialization.binding.identity_generation')"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " AND state.platform_identity_generation=link.identity_generation AND state.applied_revision=tree.revision"
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='missing'"
    " AND state.content_presence='online_only' AND state.local_mutation_state='clean'"
    " AND state.conflict_state='none' AND state.pending_remote_action='none' AND state.pending_revision IS NULL"
    " JOIN operation_attempts AS attempt ON attempt.root_key=admitted.root_key"
    " AND attempt.operation_id=admitted.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=admitted.root_key AND latest.operation_id=admitted.operation_id)"
    " JOIN sync_root_platforms AS platform ON platform.root_key=source.root_key AND platform.platform='windows'"
    " JOIN root_authority_state AS authority ON authority.root_key=source.root_key"
    " JOIN root_authority_generations AS active ON active.root_key=authority.root_key"
    " AND active.authority_generation=authority.active_authority_generation"
    " AND active.root_tag=platform.registration_tag AND active.provider_version=platform.provider_registration_version"
    " WHERE source.root_key=?1 AND source.intent='create_placeholder'"
    " AND json_valid(source.affected) AND json_array_length(source.affected)=1"
    " AND COALESCE(json_extract(source.payload,'$.CreatePlaceholder.materialization_mode'),'CreateIfMissing')"
    "='CreateIfMissing' AND ";

// The parent is the scope's root anchor, or a settled local folder linked to
// it and seen by the platform at the link's USN.
constexpr sql::ConstText parent_settled =
    " AND ((scope.virtual_path='/' AND EXISTS(SELECT 1 FROM scope_root_identities AS anchor"
    " WHERE anchor.root_key=tree.root_key AND anchor.scope_id=scope.scope_id AND anchor.item_id=parent.item_id))"
    " OR EXISTS(SELECT 1 FROM local_objects AS folder"
    " JOIN platform_item_links AS parent_link ON parent_link.root_key=folder.root_key"
    " AND parent_link.item_id=parent.item_id AND parent_link.link_state='present'"
    " JOIN item_runtime_states AS parent_state ON parent_state.root_key=parent.root_key"
    " AND parent_state.item_id=parent.item_id"
    " WHERE folder.root_key=tree.root_key AND folder.linked_item_id=parent.item_id AND folder.kind='folder'"
    " AND folder.lifecycle='present' AND folder.dirty_state='clean'"
    " AND folder.platform_key=parent_link.platform_local_identity"
    " AND folder.platform_identity_generation=parent_link.identity_generation"
    " AND folder.observed_usn>0 AND folder.observed_usn=parent_link.last_validated_usn"
    " AND json_extract(folder.current_placement,'$.component')=parent.name"
    " AND parent_state.placeholder_presence='present' AND parent_state.applied_revision=parent.revision"
    " AND parent_state.local_mutation_state='clean' AND parent_state.conflict_state='none'"
    " AND parent_state.pending_remote_action='none'))";

constexpr sql::ConstText attempt_due =
    " AND (attempt.state IN ('pending','runnable') OR (attempt.state='waiting_retry'"
    " AND attempt.failure_category='interrupted' AND (attempt.not_before_unix_ms IS NULL"
    " OR attempt.not_before_unix_ms<=?2)))";

// The item's own name reservation is not in the way: the placeholder planning
// takes it together with the admitted task, so every planned create holds one.
constexpr sql::ConstText nothing_in_the_way =
    " AND NOT EXISTS(SELECT 1 FROM placeholder_effect_authorizations AS authorization"
    " WHERE authorization.root_key=source.root_key)"
    " AND NOT EXISTS(SELECT 1 FROM local_objects AS object WHERE object.root_key=tree.root_key"
    " AND object.linked_item_id=tree.item_id AND object.platform_identity_generation=link.identity_generation"
    " AND object.lifecycle<>'replaced')"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS transfer WHERE transfer.root_key=admitted.root_key"
    " AND transfer.operation_id=admitted.operation_id)"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS checkpoint WHERE checkpoint.root_key=tree.root_key"
    " AND checkpoint.item_id=tree.item_id AND checkpoint.identity_generation=link.identity_generation"
    " AND (checkpoint.phase<>'writer_committed' OR checkpoint.terminal_disposition IS 'blocked_mismatch'))"
    " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS obligation"
    " WHERE obligation.root_key=tree.root_key AND obligation.item_id=tree.item_id"
    " AND obligation.state IN ('pending','blocked'))"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=tree.root_key"
    " AND (echo.expected_item_id=tree.item_id OR echo.operation_id=admitted.operation_id)"
    " AND (echo.echo_state<>'echoed' OR echo.response_state<>'responded'"
    " OR EXISTS(SELECT 1 FROM native_echo_acknowledgements AS ack WHERE ack.root_key=echo.root_key"
    " AND ack.operation_id=echo.operation_id AND ack.ack_state<>'acknowledged')))";

constexpr auto ready_in_tasks_text = "SELECT EXISTS(SELECT 1 FROM tasks" + ready_from +
                                     admitted_placeholder_as_planned + parent_settled + attempt_due +
                                     nothing_in_the_way + ")";
constexpr auto ready_in_final_text = "SELECT EXISTS(SELECT 1 FROM final_plan_tasks" + ready_from +
                                     admitted_placeholder_as_planned + parent_settled + attempt_due +
                                     nothing_in_the_way + ")";
constexpr std::string_view ready_in_tasks_sql = ready_in_tasks_text;
constexpr std::string_view ready_in_final_sql = ready_in_final_text;

}  // namespace

std::expected<bool, StoreError> create_placeholder_task_ready(StateStore& store, const RootKey& root_key,
                                                              std::int64_t now_unix_ms) {
  auto table = plan_task_table(store, root_key);
  if (!table) return std::unexpected(table.error());
  const std::string_view statement = *table == "final_plan_tasks" ? ready_in_final_sql : ready_in_tasks_sql;
  return ask_store_predicate(store, statement, {root_key.view(), now_unix_ms});
}

}  // namespace velmora::core
