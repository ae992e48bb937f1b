#include "store/observed_delete_store/sealed_ancestor_delete.h"

#include <string>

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

const std::string sealed_local_ancestry_sql = std::string(local_object_ancestry_cte) +
    " SELECT EXISTS(SELECT 1 FROM chain JOIN preoperation_proposals AS proposal"
    "  ON proposal.root_key=?1 AND proposal.local_object_id=chain.local_object_id"
    "  JOIN directory_delete_seals AS seal ON seal.root_key=?1 AND seal.proposal_id=proposal.proposal_id"
    "  WHERE seal.phase IN ('accepted','absent'))"
    " OR EXISTS(SELECT 1 FROM directory_delete_members AS member JOIN directory_delete_seals AS seal"
    "  ON seal.root_key=member.root_key AND seal.proposal_id=member.proposal_id"
    "  WHERE member.root_key=?1 AND member.local_object_id=?2 AND seal.phase IN ('accepted','absent'))";

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> find_sealed_ancestor_delete_sequence(
    StateStore& store, const RootKey& root_key, std::string_view item_id) {
  auto rows = store.connection().query_rows(sealed_ancestor_sql, {root_key.view(), item_id},
                                            [](const sql::Row& row) { return row.i64(0); });
  if (!rows) return std::unexpected(store_error_at(StoreOperation::load, rows.error()));
  if (rows->empty()) return std::nullopt;
  return rows->front();
}

std::expected<bool, StoreError> is_under_sealed_directory_delete(StateStore& store, const RootKey& root_key,
                                                                 const LocalObjectId& local_object_id,
                                                                 std::string_view linked_item_id) {
  if (!linked_item_id.empty()) {
    auto sealed = find_sealed_ancestor_delete_sequence(store, root_key, linked_item_id);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (*sealed) return true;
  }
  auto covered = store.connection().query_i64(sealed_local_ancestry_sql, {root_key.view(), local_object_id.bytes()});
  if (!covered) return std::unexpected(store_error_at(StoreOperation::load, covered.error()));
  return *covered != 0;
}

}  // namespace velmora::core
