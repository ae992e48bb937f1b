#include "store/roots/item_link_binding.h"

#include <utility>

#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

constexpr sql::ConstText create_placeholder = "json_extract(bind.payload,'$.payload.PlaceholderMaterialization.";

// The operation the create's echo settles: the folder mutation it was handed
// to, else its own.
constexpr sql::ConstText echo_operation = "COALESCE(handoff.mutation_operation_id,echo.operation_id)";

constexpr sql::ConstText latest_attempt_of = "(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
                                             " WHERE latest.root_key=?1 AND latest.operation_id=";

constexpr auto binding_text =
    "SELECT EXISTS(SELECT 1 FROM platform_item_links AS link"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    " AND state.scope_id=link.scope_id"
    " JOIN local_objects AS object ON object.root_key=link.root_key AND object.linked_item_id=link.item_id"
    " AND object.linked_scope_id=link.scope_id"
    " JOIN root_authority_state AS authority ON authority.root_key=link.root_key"
    " JOIN operation_tasks AS bind ON bind.root_key=link.root_key AND bind.expected_revision=?4"
    " AND bind.intent='create_placeholder'"
    " AND " + create_placeholder + "task.CreatePlaceholder.materialization_mode')='BindExistingResident'"
    " AND " + create_placeholder + "task.CreatePlaceholder.parent_operation_id') IS NOT NULL"
    " AND " + create_placeholder + "binding.identity_generation')=link.identity_generation"
    " JOIN operation_dependencies AS dependency ON dependency.root_key=bind.root_key"
    " AND dependency.operation_id=bind.operation_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=link.root_key"
    " AND echo.operation_id=dependency.depends_on_operation_id"
    " LEFT JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key"
    " AND handoff.source_operation_id=echo.operation_id"
    " JOIN operation_attempts AS echo_attempt ON echo_attempt.root_key=link.root_key"
    " AND echo_attempt.operation_id=" + echo_operation +
    " AND echo_attempt.attempt_number=" + latest_attempt_of + echo_operation + ")"
    " JOIN operation_attempts AS bind_attempt ON bind_attempt.root_key=bind.root_key"
    " AND bind_attempt.operation_id=bind.operation_id"
    " AND bind_attempt.attempt_number=" + latest_attempt_of + "bind.operation_id)"
    " JOIN sync_tree_items AS tree ON tree.root_key=link.root_key AND tree.item_id=link.item_id"
    " AND tree.scope_id=link.scope_id"
    " WHERE link.root_key=?1 AND link.item_id=?2 AND link.scope_id=?3"
    " AND link.identity_generation=state.platform_identity_generation"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND state.applied_revision=?4 AND state.pending_revision IS NULL AND state.remote_lifecycle='active'"
    " AND state.local_mutation_state='clean'"
    " AND authority.active_authority_generation=echo.authority_generation"
    " AND object.lifecycle='present' AND object.kind=echo.expected_item_kind"
    " AND object.local_change_sequence>=echo.sequence AND object.current_placement=echo.expected_placement"
    " AND ((object.kind='file' AND object.current_size=echo.expected_size)"
    " OR (object.kind='folder' AND echo.expected_size=0 AND object.current_size>=0))"
    " AND tree.revision=?4 AND tree.tombstone=0 AND tree.parent_item_id=echo.expected_parent_item_id"
    " AND EXISTS(SELECT 1 FROM json_each(bind.affected_identities) AS affected WHERE affected.value=?2)"
    " AND (" + create_placeholder + "task.CreatePlaceholder.parent_operation_id')=" + echo_operation +
    " OR (echo.expected_mutation_kind='folder_create' AND handoff.mutation_operation_id IS NOT NULL"
    " AND handoff.authority_generation=echo.authority_generation"
    " AND EXISTS(SELECT 1 FROM operation_tasks AS folder WHERE folder.root_key=handoff.root_key"
    " AND folder.operation_id=handoff.mutation_operation_id AND folder.executor_family='mutation'"
    " AND folder.intent='create_remote_folder'"
    " AND json_extract(folder.payload,'$.payload.MutationEchoHandoffV1.version')=1"
    " AND json_extract(folder.payload,'$.payload.MutationEchoHandoffV1.source_operation_id')=echo.operation_id)"
    " AND " + create_placeholder + "task.CreatePlaceholder.parent_operation_id')=echo.operation_id))"
    " AND (SELECT COUNT(*) FROM operation_dependencies AS only WHERE only.root_key=bind.root_key"
    " AND only.operation_id=bind.operation_id)=1"
    " AND echo.expected_mutation_kind IN ('file_create','folder_create') AND echo.expected_item_id IS NULL"
    " AND echo.echo_state='echoed' AND echo.response_state='responded' AND echo.authoritative_echo_revision=?4"
    " AND echo.expected_parent_item_id IS NOT NULL AND echo.local_object_id=object.local_object_id"
    " AND echo_attempt.state='succeeded' AND echo_attempt.failure_category IS NULL"
    " AND ((link.link_state='planned' AND state.placeholder_presence='missing'"
    " AND object.dirty_state='awaiting_remote_echo')"
    " OR (?5<>0 AND link.link_state='present' AND state.placeholder_presence='present'"
    " AND object.dirty_state='clean' AND object.observed_usn>0 AND object.observed_usn=link.last_validated_usn"
    " AND link.platform_local_identity=object.platform_key AND bind_attempt.state='succeeded'"
    " AND bind_attempt.failure_category IS NULL))"
    // With the flag off the bind must still be able to run now.
    " AND (?5<>0 OR ((bind_attempt.failure_category IS NULL"
    " OR (bind_attempt.state='waiting_retry' AND bind_attempt.failure_category='interrupted'))"
    " AND (bind_attempt.state='runnable' OR (bind_attempt.state='waiting_retry'"
    " AND (bind_attempt.not_before_unix_ms IS NULL"
    " OR bind_attempt.not_before_unix_ms<=CAST((julianday('now')-2440587.5)*86400000 AS INTEGER)))))))";

}  // namespace

const std::string_view item_link_binding_sql = binding_text;

std::expected<bool, ItemLinkBindingFailure> item_link_binding_check(StateStore& store, const RootKey& root_key,
                                                                    std::string_view item_id,
                                                                    std::string_view scope_id, std::int64_t revision,
                                                                    bool accept_present_link) {
  if (revision < 0) return std::unexpected(ItemLinkBindingFailure{});
  auto bound = store.connection().query_i64(
      item_link_binding_sql, {root_key.view(), item_id, scope_id, revision, accept_present_link ? 1 : 0});
  if (!bound) return std::unexpected(ItemLinkBindingFailure{store_db_failure(StoreOperation::load, bound.error())});
  return *bound != 0;
}

}  // namespace velmora::core
