#include "store/reservations/planned_link_created_item.h"

#include "store/db/sql.h"
#include "store/db/statement_outcome.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 item, ?3 local object, ?4 the echo's operation, ?5 revision.
constexpr std::string_view planned_link_of_created_item_sql =
    "SELECT EXISTS(SELECT 1 FROM platform_item_links AS link "
    "JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id "
    "JOIN sync_tree_items AS item ON item.root_key=link.root_key AND item.item_id=link.item_id "
    "JOIN local_objects AS object ON object.root_key=link.root_key AND object.local_object_id=?3 "
    "AND object.linked_item_id=link.item_id "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=link.root_key AND echo.operation_id=?4 "
    "WHERE link.root_key=?1 AND link.item_id=?2 AND link.link_state='planned' AND length(link.link_token)=32 "
    "AND link.identity_generation>0 AND link.platform_local_identity IS NULL AND link.last_validated_usn IS NULL "
    "AND state.platform_identity_generation=link.identity_generation AND state.placeholder_presence='missing' "
    "AND state.local_mutation_state='clean' AND state.conflict_state='none' AND state.pending_remote_action='none' "
    "AND item.tombstone=0 AND item.revision=?5 AND state.applied_revision=?5 "
    "AND item.parent_item_id=echo.expected_parent_item_id "
    "AND item.name=json_extract(echo.expected_placement,'$.component'))";

}  // namespace

std::expected<bool, StoreError> planned_link_matches_created_item(StateStore& store, const RootKey& root_key,
                                                                  std::string_view item_id,
                                                                  const LocalObjectId& local_object_id,
                                                                  std::string_view echo_operation_id,
                                                                  std::int64_t revision) {
  return row_presence_result(
      StoreOperation::load,
      store.connection().query_single_row(
          planned_link_of_created_item_sql,
          {root_key.view(), item_id, sql::blob(local_object_id.view()), echo_operation_id, revision},
          [](const sql::Row& row) { return row.boolean(0); }));
}

}  // namespace velmora::core
