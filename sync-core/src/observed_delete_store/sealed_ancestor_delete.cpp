#include "observed_delete_store/sealed_ancestor_delete.h"

namespace velmora::core {

namespace {

// The walk stops at 128 levels so a corrupt parent cycle cannot loop.
constexpr std::string_view sealed_ancestor_sql =
    "WITH RECURSIVE chain(item_id, depth) AS ("
    " SELECT ?2, 0"
    " UNION ALL"
    " SELECT tree.parent_item_id, chain.depth + 1 FROM chain"
    " JOIN sync_tree_items AS tree ON tree.root_key=?1 AND tree.item_id=chain.item_id"
    " WHERE tree.parent_item_id IS NOT NULL AND chain.depth < 128)"
    " SELECT proposal.sequence FROM directory_delete_seals AS seal"
    " JOIN preoperation_proposals AS proposal ON proposal.root_key=seal.root_key"
    " AND proposal.proposal_id=seal.proposal_id"
    " WHERE seal.root_key=?1 AND seal.phase IN ('accepted','absent') AND ("
    "  EXISTS(SELECT 1 FROM local_objects AS parent JOIN chain ON parent.linked_item_id=chain.item_id"
    "   WHERE parent.root_key=seal.root_key AND parent.local_object_id=proposal.local_object_id)"
    "  OR EXISTS(SELECT 1 FROM directory_delete_members AS member WHERE member.root_key=seal.root_key"
    "   AND member.proposal_id=seal.proposal_id AND member.item_id=?2))"
    " ORDER BY proposal.sequence LIMIT 1";

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> find_sealed_ancestor_delete_sequence(
    StateStore& store, const RootKey& root_key, std::string_view item_id) {
  auto rows = store.connection().query_rows(sealed_ancestor_sql, {root_key.view(), item_id},
                                            [](const sql::Row& row) { return row.i64(0); });
  if (!rows) return std::unexpected(store_error_at(StoreOperation::load, rows.error()));
  if (rows->empty()) return std::nullopt;
  return rows->front();
}

}  // namespace velmora::core
