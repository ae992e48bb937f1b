#include "store/local_conflict_store/open_conflict_lineage.h"

namespace velmora::core {
namespace {

constexpr std::string_view open_conflict_lineage_sql =
    "WITH RECURSIVE lineage(local_object_id, depth) AS (SELECT ?2, 0 "
    "UNION ALL SELECT lane.old_local_object_id, lineage.depth + 1 FROM lineage JOIN local_replacement_lanes AS lane "
    "ON lane.root_key=?1 AND lane.new_local_object_id=lineage.local_object_id WHERE lineage.depth<256) "
    "SELECT EXISTS(SELECT 1 FROM lineage JOIN local_conflict_sources AS source ON source.root_key=?1 "
    "AND source.local_object_id=lineage.local_object_id AND source.phase<>'original_completed')";

}  // namespace

std::expected<bool, StoreError> lineage_has_open_local_conflict(StateStore& store, std::string_view root_key,
                                                                std::span<const std::uint8_t> local_object_id) {
  auto open = store.connection().query_i64(open_conflict_lineage_sql, {root_key, local_object_id});
  if (!open) return std::unexpected(store_error_at(StoreOperation::load, open.error()));
  return *open != 0;
}

}  // namespace velmora::core
