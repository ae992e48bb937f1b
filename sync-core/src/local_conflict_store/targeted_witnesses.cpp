#include "local_conflict_store/targeted_witnesses.h"

#include "store/db/sql.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

constexpr std::string_view clear_witnesses_sql = "DELETE FROM temp.local_conflict_targeted_witnesses";

}  // namespace

std::expected<void, StoreError> clear_targeted_conflict_witnesses(StateStore& store) {
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    if (auto cleared = store.connection().execute(clear_witnesses_sql); !cleared)
      return std::unexpected(store_db_failure(StoreOperation::write, cleared.error()));
    return {};
  });
}

}  // namespace velmora::core
