#include "store/echo/echo_receipt_facts.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/operation_tasks/replacement_bind_checks.h"
#include "store/remote_tree/settled_file_update_echo.h"

namespace velmora::core {

sql::Result<EchoReceiptFacts> read_echo_receipt_row(const sql::Row& row) {
  EchoReceiptFacts r;
  sql::RowColumns c(row);
  c(r.local_object_id)(r.expected_item_id)(r.sequence)(r.authoritative_echo_revision)(r.content_version);
  return c.finish(std::move(r));
}

std::expected<std::optional<EchoReceiptFacts>, StoreError> load_echo_receipt_facts(StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   const OperationId& operation_id,
                                                                                   bool accept_satisfied_bind) {
  auto settled = load_settled_file_update_echo(store, root_key, operation_id, {});
  if (!settled || *settled || !accept_satisfied_bind) return settled;
  auto satisfied = check_upload_replacement_bind(store, root_key, operation_id, false, true);
  if (!satisfied) return std::unexpected(std::move(satisfied.error()));
  if (!*satisfied) return std::optional<EchoReceiptFacts>{};
  auto row = sql::optional_row(store.connection().query_single_row(
      echo_receipt_row_sql, {root_key.view(), operation_id.view()}, &read_echo_receipt_row));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::migration, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
