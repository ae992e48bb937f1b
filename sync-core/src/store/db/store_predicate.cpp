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

}  // namespace velmora::core
