#include "store/local_conflict_retirement/unauthorized_releases.h"

#include <string_view>

#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 batch size. Both statements name the same batch: the sources
// are moved first, while their releases still read "releasing".
constexpr sql::ConstText unauthorized_batch =
    "SELECT conflict_id,generation,turn FROM local_conflict_original_retirements WHERE root_key=?1 "
    "AND phase='releasing' AND effect_authorized=0 AND guard_certificate IS NULL "
    "ORDER BY conflict_id,generation,turn LIMIT ?2";
constexpr auto restore_sources_text =
    "UPDATE local_conflict_sources SET phase='copy_durable' WHERE root_key=?1 AND phase='original_releasing' "
    "AND (conflict_id,generation) IN (SELECT conflict_id,generation FROM (" + unauthorized_batch + "))";
constexpr auto cancel_releases_text =
    "UPDATE local_conflict_original_retirements SET phase='cancelled_before_native',native_uncertain=0,"
    "observation_deferred=1 WHERE root_key=?1 AND (conflict_id,generation,turn) IN (" + unauthorized_batch + ")";
constexpr std::string_view restore_sources_sql = restore_sources_text;
constexpr std::string_view cancel_releases_sql = cancel_releases_text;

}  // namespace

std::expected<std::int64_t, StoreError> cancel_unauthorized_retirement_releases(StateStore& store,
                                                                                const RootKey& root_key) {
  return in_transaction(store, sql::TransactionBehavior::immediate, [&]() -> std::expected<std::int64_t, StoreError> {
    if (auto restored = store.connection().execute(restore_sources_sql, {root_key.view(), unauthorized_release_batch});
        !restored) {
      return std::unexpected(store_db_failure(StoreOperation::write, restored.error()));
    }
    auto cancelled = store.connection().execute(cancel_releases_sql, {root_key.view(), unauthorized_release_batch});
    if (!cancelled) return std::unexpected(store_db_failure(StoreOperation::write, cancelled.error()));
    return *cancelled;
  });
}

}  // namespace velmora::core
