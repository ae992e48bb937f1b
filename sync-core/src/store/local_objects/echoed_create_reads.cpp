#include "store/local_objects/echoed_create_reads.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/operation_tasks/upload_checksum_rule.h"

namespace velmora::core {

namespace {

using sql::ConstText;

constexpr auto latest_attempt_of(const auto& attempt, const auto& operation) {
  return " AND " + attempt + ".attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
         " WHERE latest.root_key=" + attempt + ".root_key AND latest.operation_id=" + operation + ")";
}

// The bind's latest attempt waits, runs, or waits to retry after an
// interruption with no retry time set.
constexpr ConstText bind_waiting_or_running =
    " AND ((bind_attempt.state IN ('pending','runnable') AND bind_attempt.failure_category IS NULL"
    " AND bind_attempt.lease_generation IS NULL)"
    " OR (bind_attempt.state='running' AND bind_attempt.failure_category IS NULL"
    " AND bind_attempt.lease_generation>0)"
    " OR (bind_attempt.state='waiting_retry' AND bind_attempt.failure_category='interrupted'"
    " AND bind_attempt.lease_generation>0 AND bind_attempt.retry_count>0 AND bind_attempt.not_before_unix_ms IS NULL))";

// Several binds could depend on one echo; the first in operation order
// answers, so the answer does not depend on the query plan.
constexpr auto folder_create_text =
    "SELECT object.platform_identity_generation,echo.operation_id,echo.sequence,echo.authority_generation,"
    "echo.expected_placement,creating.payload,bind.payload,tree.item_id,bind.affected_identities"
    " FROM local_objects AS object"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=object.root_key"
    " AND echo.local_object_id=object.local_object_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=object.root_key"
    " AND entry.local_object_id=object.local_object_id AND entry.sequence=echo.sequence"
    " AND entry.planned_operation_id=echo.operation_id"
    " JOIN operation_tasks AS creating ON creating.root_key=object.root_key AND creating.operation_id=echo.operation_id"
    " JOIN operation_attempts AS creating_attempt ON creating_attempt.root_key=object.root_key"
    " AND creating_attempt.operation_id=creating.operation_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " AND tree.scope_id=object.linked_scope_id"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=tree.item_id"
    " JOIN sync_scopes AS scope ON scope.root_key=object.root_key AND scope.scope_id=tree.scope_id"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=tree.item_id"
    " JOIN operation_dependencies AS dependency ON dependency.root_key=object.root_key"
    " AND dependency.depends_on_operation_id=echo.operation_id"
    " JOIN operation_tasks AS bind ON bind.root_key=object.root_key AND bind.operation_id=dependency.operation_id"
    " JOIN operation_attempts AS bind_attempt ON bind_attempt.root_key=object.root_key"
    " AND bind_attempt.operation_id=bind.operation_id"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3"
    " AND object.lifecycle='present' AND object.lifecycle<>'replaced' AND object.kind='folder'"
    " AND object.dirty_state='awaiting_remote_echo' AND object.local_change_sequence=echo.sequence"
    " AND object.observed_usn>0"
    " AND echo.expected_mutation_kind='folder_create' AND echo.expected_item_kind='folder'"
    " AND echo.response_state IN ('pending','responded') AND echo.scan_state IN ('pending','observed')"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>=0"
    " AND creating.intent='reconcile_local_observation'" +
    latest_attempt_of(ConstText("creating_attempt"), ConstText("creating.operation_id")) +
    " AND creating_attempt.state='succeeded' AND creating_attempt.failure_category IS NULL"
    " AND entry.status='settled' AND entry.kind='created' AND entry.after_placement=echo.expected_placement"
    " AND echo.expected_placement=object.current_placement"
    " AND tree.parent_item_id IS echo.expected_parent_item_id AND tree.tombstone=0 AND tree.kind='folder'"
    " AND tree.revision=echo.authoritative_echo_revision"
    " AND state.applied_revision=tree.revision AND state.local_mutation_state='clean'"
    " AND state.pending_remote_action='none' AND state.conflict_state='none'"
    " AND state.platform_identity_generation=object.platform_identity_generation"
    " AND scope.role IN ('owner','collaborator')"
    " AND link.link_state='planned' AND link.platform_local_identity IS NULL AND link.last_validated_usn IS NULL"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND bind.intent='create_placeholder' AND bind.expected_revision=echo.authoritative_echo_revision" +
    latest_attempt_of(ConstText("bind_attempt"), ConstText("bind.operation_id")) + bind_waiting_or_running +
    " AND authority.active_authority_generation=echo.authority_generation"
    " AND EXISTS(SELECT 1 FROM root_authority_generations AS generation WHERE generation.root_key=object.root_key"
    " AND generation.authority_generation=echo.authority_generation)"
    " ORDER BY echo.operation_id,bind.operation_id LIMIT 1";

// An echo of the object at ?11 that the bind ?10 depends on.
constexpr ConstText bind_depends_on_echo =
    " FROM mutation_echo_expectations AS echo JOIN operation_dependencies AS dependency"
    " ON dependency.root_key=echo.root_key AND dependency.depends_on_operation_id=echo.operation_id"
    " AND dependency.operation_id=?10"
    " WHERE echo.root_key=object.root_key AND echo.local_object_id=object.local_object_id AND echo.sequence=?11";

constexpr auto confirm_for_bind_text =
    "SELECT object.local_change_sequence,object.observed_usn FROM local_objects AS object"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
    " JOIN root_authority_state AS authority ON authority.root_key=object.root_key"
    " WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.platform_key=?3"
    " AND object.platform_identity_generation=?4 AND object.kind=?5 AND object.lifecycle='present'"
    " AND object.dirty_state IN ('awaiting_remote_echo','dirty') AND object.observed_usn>0"
    " AND object.linked_item_id=?6 AND object.linked_scope_id=state.scope_id AND tree.scope_id=state.scope_id"
    " AND tree.revision=?7 AND state.platform_identity_generation=?8 AND authority.active_authority_generation=?9"
    " AND (?19=1 OR EXISTS(SELECT 1" + bind_depends_on_echo +
    " AND echo.authority_generation=?9 AND echo.echo_state='echoed' AND echo.authoritative_echo_revision=?7"
    " AND echo.expected_mutation_kind IN ('file_create','folder_create')"
    " AND json_extract(echo.expected_placement,'$.component')=?12"
    " AND json_extract(echo.expected_placement,'$.collision_key')=?13"
    " AND lower(json_extract(echo.expected_placement,'$.stable_parent.platform_key'))=lower(hex(?14))))"
    " AND EXISTS(SELECT 1 FROM namespace_reservations AS reservation WHERE reservation.root_key=object.root_key"
    " AND reservation.scope_id=state.scope_id AND reservation.parent_identity=tree.parent_item_id"
    " AND reservation.collision_key=?13 AND reservation.selected_name=?12"
    " AND reservation.reservation_owner_kind='item' AND reservation.reservation_owner_id=object.linked_item_id)"
    " AND (?15=0 OR EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot"
    " WHERE snapshot.root_key=object.root_key AND snapshot.local_object_id=object.local_object_id"
    " AND snapshot.sequence=?11 AND snapshot.snapshot_state='stable' AND snapshot.platform_key=object.platform_key"
    " AND snapshot.platform_identity_generation=object.platform_identity_generation AND snapshot.size=?16"
    " AND snapshot.observed_usn=?17"
    " AND ((?19=1 AND lower(hex(snapshot.checksum))=lower(?18))"
    " OR (?19=0 AND EXISTS(SELECT 1" + bind_depends_on_echo + " AND " + promised_upload_checksum_sql +
    "=lower(?18))))))";

}  // namespace

namespace echoed_create_sql {

constinit const std::string_view find_echoed_folder_create_awaiting_bind = folder_create_text;
constinit const std::string_view confirm_echoed_object_for_bind = confirm_for_bind_text;

}  // namespace echoed_create_sql

sql::Result<EchoedFolderCreateAwaitingBind> read_echoed_folder_create_awaiting_bind(const sql::Row& row) {
  EchoedFolderCreateAwaitingBind r;
  sql::RowColumns c(row);
  c(r.platform_identity_generation)(r.echo_operation_id)(r.echo_sequence)(r.echo_authority_generation);
  c(r.echo_expected_placement)(r.creating_payload)(r.bind_payload)(r.item_id)(r.bind_affected_identities);
  return c.finish(std::move(r));
}

sql::Result<EchoedObjectForBind> read_echoed_object_for_bind(const sql::Row& row) {
  EchoedObjectForBind r;
  return sql::RowColumns(row)(r.local_change_sequence)(r.observed_usn).finish(std::move(r));
}

}  // namespace velmora::core
