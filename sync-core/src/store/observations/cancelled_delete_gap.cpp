#include "store/observations/cancelled_delete_gap.h"

namespace velmora::core {

std::expected<bool, StoreError> only_cancelled_deletes_between(StateStore& store, const RootKey& root_key,
                                                               const LocalObjectId& local_object_id,
                                                               std::int64_t lower, std::int64_t upper) {
  if (upper <= lower) return true;
  // Sequences are unique per object, so the count reaches the width of the
  // gap only when every sequence in it is such an entry.
  const auto width = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(lower) - 1;
  if (width == 0) return true;
  auto count = store.connection().query_i64(cancelled_delete_gap_sql::count_cancelled_deletes,
                                            {root_key.view(), local_object_id.bytes(), lower, upper});
  if (!count) return std::unexpected(store_db_failure(StoreOperation::load, count.error()));
  return *count >= 0 && static_cast<std::uint64_t>(*count) == width;
}

}  // namespace velmora::core
