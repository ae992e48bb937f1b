#include "store/operation_store/activity_store/download_traffic_block.h"

#include <optional>

#include "store/db/sql.h"
#include "store/db/store_predicate.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 the item the task must name, or NULL for any.
constexpr std::string_view traffic_block_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task JOIN operation_attempts AS attempt "
    "ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id "
    "WHERE task.root_key=?1 AND task.intent IN ('hydrate_range','refresh_resident_content') "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id) "
    "AND attempt.failure_category='download_traffic_blocked' "
    "AND (?2 IS NULL OR EXISTS(SELECT 1 FROM json_each(task.affected_identities) AS affected "
    "WHERE affected.value=?2)))";

}  // namespace

std::expected<bool, StoreError> root_has_download_traffic_block(StateStore& store, const RootKey& root_key) {
  return ask_store_predicate(store, traffic_block_sql, {root_key.view(), std::nullopt});
}

std::expected<bool, StoreError> item_has_download_traffic_block(StateStore& store, const RootKey& root_key,
                                                                std::string_view item_id) {
  return ask_store_predicate(store, traffic_block_sql, {root_key.view(), item_id});
}

}  // namespace velmora::core
