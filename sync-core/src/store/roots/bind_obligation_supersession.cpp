#include "store/roots/bind_obligation_supersession.h"

#include <optional>
#include <string>

#include "store/db/row_columns.h"
#include "store/observations/replacement_chain_tail.h"

namespace velmora::core {

std::expected<void, StoreError> supersede_pending_bind_obligations(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId& new_local_object_id) {
  auto& conn = store.connection();
  auto operation = sql::optional_row(conn.query_single_row(
      bind_supersession_sql::supersedable_bind_operation, {root_key.view(), sql::blob(new_local_object_id.view())},
      [](const sql::Row& row) { return row.opt_text(0); }));
  if (!operation) return std::unexpected(store_db_failure(StoreOperation::load, operation.error()));
  if (!*operation || !**operation) return {};
  const std::string& operation_id = ***operation;
  auto tail = find_replacement_chain_tail(store, root_key, operation_id);
  if (!tail) return std::unexpected(std::move(tail.error()));
  if (!*tail) return {};
  auto marked = conn.execute(bind_supersession_sql::mark_superseded, {root_key.view(), operation_id});
  if (!marked) return std::unexpected(store_db_failure(StoreOperation::write, marked.error()));
  return {};
}

}  // namespace velmora::core
