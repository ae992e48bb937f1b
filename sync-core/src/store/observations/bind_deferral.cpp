#include "store/observations/bind_deferral.h"

#include <utility>

#include "store/db/sql.h"
#include "store/db/store_transaction.h"
#include "store/reservations/bind_classification.h"

namespace velmora::core {
namespace {

constexpr std::string_view mark_in_use_sql =
    "UPDATE local_replacement_bind_obligations SET failure_category='file_in_use'"
    " WHERE root_key=?1 AND item_id=?2 AND file_update_operation_id=?3 AND state='pending'"
    " AND failure_category IS NULL AND attempt_count=?4";

// The deferred obligation itself is kept: it is the one to retry.
constexpr std::string_view supersede_others_sql =
    "UPDATE local_replacement_bind_obligations SET state='superseded', failure_category=NULL"
    " WHERE root_key=?1 AND new_local_object_id=?2 AND state='pending'"
    " AND ((attempt_count=0 AND failure_category IS NULL) OR failure_category='file_in_use')"
    " AND NOT (item_id=?3 AND file_update_operation_id=?4)";

}  // namespace

std::expected<bool, StoreError> defer_bind_for_file_in_use(StateStore& store, const RootKey& root_key,
                                                           const BindAttempt& attempt) {
  if (!sql::fits_integer(attempt.attempt_count)) return false;
  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<Kept<bool>, StoreError> {
    auto current = is_bind_attempt_current(store, root_key, attempt);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return drop(false);
    auto marked = conn.execute(mark_in_use_sql, {root_key.view(), attempt.item_id, attempt.file_update_operation_id,
                                                 attempt.attempt_count});
    if (!marked) return std::unexpected(store_db_failure(StoreOperation::write, marked.error()));
    auto superseded = conn.execute(supersede_others_sql, {root_key.view(), attempt.new_local_object.bytes(),
                                                          attempt.item_id, attempt.file_update_operation_id});
    if (!superseded) return std::unexpected(store_db_failure(StoreOperation::write, superseded.error()));
    return keep(*marked == 1);
  });
}

}  // namespace velmora::core
