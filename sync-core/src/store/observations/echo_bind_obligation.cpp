#include "store/observations/echo_bind_obligation.h"

#include <optional>
#include <string>
#include <utility>

#include "store/db/row_columns.h"
#include "store/operation_tasks/replacement_bind_obligation_read.h"
#include "store/reservations/bind_classification.h"

namespace velmora::core {

namespace {

constexpr std::string_view echo_expected_item_sql =
    "SELECT expected_item_id FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";

}  // namespace

std::expected<bool, StoreError> load_bind_obligation_for_echo(StateStore& store, const RootKey& root_key,
                                                              const OperationId& file_update_operation_id) {
  auto item = sql::optional_row(store.connection().query_single_row(
      echo_expected_item_sql, {root_key.view(), file_update_operation_id.view()},
      [](const sql::Row& row) { return row.opt_text(0); }, sql::Caching::uncached));
  if (!item) return std::unexpected(store_db_failure(StoreOperation::load, item.error()));
  if (!*item || !**item) return false;
  auto open = read_replacement_bind_obligation(store, root_key, std::nullopt, ***item, 1);
  if (!open) return std::unexpected(std::move(open.error()));
  if (open->empty()) return false;
  auto token = classify_replacement_bind(store, root_key, open->front());
  if (!token) return std::unexpected(std::move(token.error()));
  return token->has_value();
}

}  // namespace velmora::core
