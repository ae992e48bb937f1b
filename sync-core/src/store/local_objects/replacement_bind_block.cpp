#include "store/local_objects/replacement_bind_block.h"

#include <array>
#include <utility>

#include "store/db/sql.h"
#include "store/db/store_transaction.h"
#include "model/word_table.h"

namespace velmora::core {
namespace {

constexpr std::array<std::string_view, 4> bind_failure_category_words = {"native_effect_uncertain", "identity_mismatch",
                                                            "usn_mismatch", "authority_stale"};

constexpr std::string_view block_sql =
    "UPDATE local_replacement_bind_obligations SET state='blocked', failure_category=?4"
    " WHERE root_key=?1 AND item_id=?2 AND file_update_operation_id=?3 AND state='pending'";

// The link still shows the old file and the new file is still the dirty one
// the obligation names.
constexpr std::string_view blocked_still_describes_sql =
    "SELECT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS obligation"
    " JOIN platform_item_links AS link ON link.root_key=obligation.root_key"
    "  AND link.item_id=obligation.item_id AND link.scope_id=obligation.scope_id"
    " JOIN local_objects AS new_object ON new_object.root_key=obligation.root_key"
    "  AND new_object.local_object_id=obligation.new_local_object_id"
    " WHERE obligation.root_key=?1 AND obligation.item_id=?2 AND obligation.file_update_operation_id=?3"
    " AND obligation.state='blocked' AND link.platform_local_identity=obligation.old_platform_key"
    " AND new_object.platform_key=obligation.new_platform_key AND new_object.dirty_state='dirty')";

}  // namespace

std::string_view word(BindObligationFailureCategory category) noexcept { return word_in(bind_failure_category_words, category); }

std::optional<BindObligationFailureCategory> bind_obligation_failure_category_from_word(std::string_view w) noexcept {
  return find_word<BindObligationFailureCategory>(bind_failure_category_words, w);
}

std::expected<bool, StoreError> block_replacement_bind_obligation(StateStore& store, const RootKey& root_key,
                                                                  const BindAttempt& attempt,
                                                                  BindObligationFailureCategory category) {
  if (!is_sized_text(root_key.view()) || !is_sized_text(attempt.item_id) ||
      !is_sized_text(attempt.file_update_operation_id))
    return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<bool, StoreError> {
    auto current = is_bind_attempt_current(store, root_key, attempt);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) return false;
    auto blocked = conn.execute(block_sql, {root_key.view(), attempt.item_id, attempt.file_update_operation_id,
                                            word(category)});
    if (!blocked) return std::unexpected(store_db_failure(StoreOperation::write, blocked.error()));
    if (*blocked == 0) return false;
    auto holds = conn.query_i64(blocked_still_describes_sql,
                                {root_key.view(), attempt.item_id, attempt.file_update_operation_id});
    if (!holds) return std::unexpected(store_db_failure(StoreOperation::write, holds.error()));
    if (*holds == 0) {
      StoreError failure = StoreError::db(StoreOperation::write, StoreErrorKind::sqlite);
      failure.detail = "blocked bind obligation no longer matches the link or its new file";
      return std::unexpected(std::move(failure));
    }
    return true;
  });
}

}  // namespace velmora::core
