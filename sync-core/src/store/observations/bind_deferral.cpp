#include "store/observations/bind_deferral.h"

#include "store/db/sql.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

constexpr std::string_view attempt_current_sql =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind"
    " JOIN root_authority_state AS auth ON auth.root_key=bind.root_key"
    " JOIN platform_item_links AS link ON link.root_key=bind.root_key AND link.item_id=bind.item_id"
    "  AND link.scope_id=bind.scope_id"
    " WHERE bind.root_key=?1 AND bind.item_id=?2 AND bind.file_update_operation_id=?3 AND bind.state='pending'"
    " AND bind.failure_category IS NULL AND bind.attempt_count=?4"
    " AND auth.active_authority_generation=bind.authority_generation AND bind.authority_generation=?5"
    " AND link.link_state='present' AND link.link_token=?6 AND link.platform_local_identity=bind.old_platform_key"
    " AND link.identity_generation=bind.old_identity_generation AND link.last_validated_usn=bind.old_validated_usn)";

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
    auto current = conn.query_i64(attempt_current_sql,
                                  {root_key.view(), attempt.item_id, attempt.file_update_operation_id,
                                   attempt.attempt_count, attempt.authority_generation, attempt.link_token.bytes()});
    if (!current) return std::unexpected(store_db_failure(StoreOperation::load, current.error()));
    if (*current == 0) return drop(false);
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
