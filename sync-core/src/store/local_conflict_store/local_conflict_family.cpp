#include "store/local_conflict_store/local_conflict_family.h"

#include "store/db/sql.h"

namespace velmora::core {
namespace {

// The payload test covers families whose source row is not written yet: the
// preserve operation is planned before the source is frozen.
constexpr std::string_view local_family_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_sources WHERE root_key=?1 AND conflict_id=?2) OR "
    "EXISTS(SELECT 1 FROM conflict_generations g JOIN operation_tasks t ON t.root_key=g.root_key AND "
    "t.operation_id=g.preservation_operation_id WHERE g.root_key=?1 AND g.conflict_id=?2 AND "
    "json_valid(t.payload) AND json_extract(t.payload,'$.payload.Conflict.mode')='local_only')";

}  // namespace

std::expected<bool, StoreError> is_local_conflict_family(StateStore& store, const RootKey& root_key,
                                                         std::string_view conflict_id) {
  auto local = store.connection().query_i64(local_family_sql, {root_key.view(), conflict_id});
  if (!local) return std::unexpected(store_db_failure(StoreOperation::load, local.error()));
  return *local != 0;
}

}  // namespace velmora::core
