#include "store/db/store_predicate.h"

#include <utility>

#include "store/db/statement_outcome.h"

namespace velmora::core {

std::expected<bool, StoreError> ask_store_predicate(StateStore& store, std::string_view statement,
                                                    sql::Params params) {
  auto answer = store_statement_result(StoreOperation::load, store.connection().query_i64(statement, params));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return *answer != 0;
}

std::expected<std::optional<bool>, StoreError> ask_keyed_store_predicate(StateStore& store,
                                                                         std::string_view statement,
                                                                         sql::Params params) {
  auto answer = store.connection().query_i64(statement, params);
  if (!answer) {
    if (answer.error().is_no_rows()) return std::optional<bool>();
    return std::unexpected(store_db_failure(StoreOperation::load, answer.error()));
  }
  return std::optional<bool>(*answer != 0);
}

}  // namespace velmora::core
