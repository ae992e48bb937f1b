#include "store/echo/completed_bind_coverage.h"

#include "store/db/statement_outcome.h"
#include "store/local_objects/dirty_object_bind.h"

namespace velmora::core {

std::expected<bool, StoreError> completed_bind_covers_object(StateStore& store, const RootKey& root_key,
                                                             const LocalObjectId& local_object_id) {
  auto settled = dirty_object_bind_settled(store, root_key, local_object_id);
  if (!settled || !*settled) return settled;
  return row_presence_result(StoreOperation::load,
                             store.connection().query_single_row(
                                 completed_bind_coverage_sql::single_covering_bind,
                                 {root_key.view(), local_object_id.bytes()},
                                 [](const sql::Row& row) { return row.boolean(0); }, sql::Caching::uncached));
}

}  // namespace velmora::core
