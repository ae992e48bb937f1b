#include "store/db/store_predicate.h"

namespace velmora::core {

std::expected<bool, StoreError> ask_store_predicate(StateStore& store, std::string_view statement,
                                                    sql::Params params) {
  auto answer = store.connection().query_i64(statement, params);
  if (!answer) return std::unexpected(store_db_failure(StoreOperation::load, answer.error()));
  return *answer != 0;
}

}  // namespace velmora::core
