#include "store/echo/store_change_fence.h"

#include <utility>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view total_changes_sql = "SELECT total_changes()";
constexpr std::string_view data_version_sql = "PRAGMA data_version";

}  // namespace

std::expected<std::pair<std::int64_t, std::int64_t>, FenceFailure> read_change_counters(StateStore& store) {
  auto& conn = store.connection();
  auto changes = conn.query_i64(total_changes_sql, {}, sql::Caching::uncached);
  if (!changes || *changes < 0) return std::unexpected(FenceFailure::store);
  auto version = conn.query_i64(data_version_sql, {}, sql::Caching::uncached);
  if (!version || *version < 0) return std::unexpected(FenceFailure::store);
  return std::pair{*changes, *version};
}

std::expected<StoreChangeFence, FenceFailure> capture_store_change_fence(
    StateStore& store, std::string_view operation_id, std::string_view claim_id,
    std::optional<std::string_view> claim_detail_id, std::uint64_t writer_first, std::uint64_t writer_second) {
  if ((claim_detail_id && !is_bounded_identifier(*claim_detail_id)) || !is_bounded_identifier(claim_id)) {
    return std::unexpected(FenceFailure::invalid_identifier);
  }
  auto counters = read_change_counters(store);
  if (!counters) return std::unexpected(counters.error());
  StoreChangeFence fence;
  fence.operation_id = std::string(operation_id);
  fence.claim_id = std::string(claim_id);
  if (claim_detail_id) fence.claim_detail_id = std::string(*claim_detail_id);
  fence.writer_first = writer_first;
  fence.writer_second = writer_second;
  fence.total_changes = counters->first;
  fence.data_version = counters->second;
  return fence;
}

}  // namespace velmora::core
