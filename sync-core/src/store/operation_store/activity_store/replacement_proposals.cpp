#include "store/operation_store/activity_store/replacement_proposals.h"

#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view open_proposal_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects AS object JOIN preoperation_proposals AS proposal"
    " ON proposal.root_key=object.root_key AND proposal.local_object_id=object.local_object_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.lifecycle='present'"
    " AND proposal.completion_state<>'completed')";

}  // namespace

std::expected<bool, StoreError> open_proposals_admit_replacement(StateStore& store, const RootKey& root_key,
                                                                 const PlatformKey& platform_key) {
  auto open = store.connection().query_i64(open_proposal_sql, {root_key.view(), sql::blob(platform_key.view())});
  if (!open) return std::unexpected(store_db_failure(StoreOperation::load, open.error()));
  return *open == 0;
}

}  // namespace velmora::core
