#include "store/echo/witness_remote_matches.h"

#include <string_view>
#include <utility>

#include "store/db/sql.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 the witness's local object. Stable parent keys are stored as
// lower-case hex in the placement text.
constexpr std::string_view witness_matches_sql =
    "SELECT tree.item_id FROM temp.local_conflict_targeted_witnesses AS witness "
    "JOIN sync_tree_items AS tree ON tree.root_key=witness.root_key "
    "AND tree.name=json_extract(witness.placement,'$.component') "
    "WHERE witness.root_key=?1 AND witness.local_object_id=?2 AND tree.kind='file' AND tree.tombstone=0 "
    "AND CASE json_extract(witness.placement,'$.stable_parent.kind') "
    "WHEN 'root_anchor' THEN EXISTS(SELECT 1 FROM scope_root_identities AS identity "
    "JOIN sync_scopes AS scope ON scope.root_key=identity.root_key AND scope.scope_id=identity.scope_id "
    "JOIN root_authority_state AS state ON state.root_key=identity.root_key "
    "JOIN root_authority_generations AS generation ON generation.root_key=state.root_key "
    "AND generation.authority_generation=state.active_authority_generation "
    "WHERE identity.root_key=?1 AND identity.item_id=tree.parent_item_id AND scope.virtual_path='/' "
    "AND lower(hex(generation.root_directory_identity))=json_extract(witness.placement,'$.stable_parent.platform_key')) "
    "WHEN 'platform_directory' THEN EXISTS(SELECT 1 FROM local_objects AS parent "
    "WHERE parent.root_key=?1 AND parent.linked_item_id=tree.parent_item_id AND parent.kind='folder' "
    "AND parent.lifecycle='present' "
    "AND lower(hex(parent.platform_key))=json_extract(witness.placement,'$.stable_parent.platform_key') "
    "AND parent.creation_evidence=json_extract(witness.placement,'$.stable_parent.creation_100ns')) "
    "ELSE 0 END "
    "ORDER BY tree.item_id LIMIT 2";

}  // namespace

std::expected<std::vector<std::string>, StoreError> find_witness_remote_matches(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const LocalObjectId& witness_object) {
  auto items = store.connection().query_rows(witness_matches_sql,
                                             {root_key.view(), sql::blob(witness_object.bytes())},
                                             [](const sql::Row& row) { return row.text(0); });
  if (!items) return std::unexpected(store_db_failure(StoreOperation::load, items.error()));
  return std::move(*items);
}

}  // namespace velmora::core
