#include "store/local_objects/dirty_object_bind.h"

#include <string>
#include <utility>

#include "store/operation_tasks/replacement_bind_checks.h"

namespace velmora::core {

std::expected<bool, StoreError> dirty_object_bind_settled(StateStore& store, const RootKey& root_key,
                                                          const LocalObjectId& local_object_id) {
  auto binds = store.connection().query_rows(dirty_object_bind_sql::carrying_binds,
                                             {root_key.view(), local_object_id.bytes()},
                                             [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
  if (!binds) return std::unexpected(store_error_at(StoreOperation::load, binds.error()));
  if (binds->size() != 1) return false;
  auto operation = OperationId::from(binds->front());
  if (!operation) return broken_stored_data("bind obligation names an invalid operation id");
  return check_echo_replacement_bind(store, root_key, *operation);
}

}  // namespace velmora::core
