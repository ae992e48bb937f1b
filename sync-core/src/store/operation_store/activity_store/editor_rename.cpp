#include "store/operation_store/activity_store/editor_rename.h"

namespace velmora::core {

namespace {

constexpr std::string_view pending_editor_rename_sql =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal"
    " JOIN local_objects AS object ON object.root_key=proposal.root_key"
    " AND object.local_object_id=proposal.local_object_id"
    " WHERE proposal.root_key=?1 AND object.linked_item_id=?2 AND proposal.proposal_kind='rename'"
    " AND proposal.decision_state IN ('pending','accepted') AND proposal.completion_state='pending')";

}  // namespace

std::expected<bool, StoreError> item_has_pending_editor_rename(StateStore& store, const RootKey& root_key,
                                                              std::string_view item_id) {
  auto r = store.connection().query_i64(pending_editor_rename_sql, {root_key.view(), item_id});
  if (!r) return std::unexpected(store_error_at(StoreOperation::load, r.error()));
  return *r != 0;
}

}  // namespace velmora::core
