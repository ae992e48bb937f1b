#include "store/observed_delete_store/member_below_folder.h"

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view below_folder_sql =
    "WITH RECURSIVE below(item_id, depth) AS ("
    " SELECT tree.item_id, 1 FROM local_objects AS folder"
    " JOIN sync_tree_items AS tree ON tree.root_key=folder.root_key AND tree.parent_item_id=folder.linked_item_id"
    "  AND tree.tombstone=0"
    " WHERE folder.root_key=?1 AND folder.platform_key=?2 AND folder.kind='folder' AND folder.lifecycle='present'"
    " UNION SELECT child.item_id, below.depth+1 FROM below"
    " JOIN sync_tree_items AS child ON child.root_key=?1 AND child.parent_item_id=below.item_id AND child.tombstone=0"
    " WHERE below.depth<128)"
    " SELECT proposal.local_object_id FROM preoperation_proposals AS proposal"
    " JOIN local_objects AS object ON object.root_key=proposal.root_key"
    "  AND object.local_object_id=proposal.local_object_id"
    " WHERE proposal.root_key=?1 AND proposal.proposal_id=?3 AND proposal.callback_correlation_hash=?4"
    " AND proposal.sequence=?5 AND proposal.decision_state='accepted' AND proposal.completion_state='pending'"
    " AND object.platform_identity_generation=?6 AND object.linked_item_id IN (SELECT item_id FROM below)";

}  // namespace

std::expected<std::optional<LocalObjectId>, StoreError> proposal_below_platform_folder(
    StateStore& store, const RootKey& root_key, const PlatformKey& folder_key, std::string_view proposal_id,
    const std::array<std::uint8_t, 32>& correlation_hash, std::int64_t sequence, std::int64_t identity_generation) {
  auto row = sql::optional_row(store.connection().query_single_row(
      below_folder_sql,
      {root_key.view(), folder_key.bytes(), proposal_id, correlation_hash, sequence, identity_generation},
      [](const sql::Row& r) { return r.blob(0); }));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row) return std::nullopt;
  auto object = LocalObjectId::from_bytes(**row);
  if (!object) return broken_stored_data("proposal object id");
  return *object;
}

}  // namespace velmora::core
