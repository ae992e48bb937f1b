#include "store/operation_store/activity_store/activity_work_counts.h"

#include <string>
#include <utility>

#include "store/operation_store/activity_store/activity_classification.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// Follows the classification's common tables; ?2 the generic-access ids.
constexpr std::string_view work_counts_tail =
    ", current_work_classification AS MATERIALIZED ("
    "SELECT executor_family,tab,retired,state,failure_category,namespace_rejected,bind_file_in_use,bind_claimed,"
    "bind_busy_finishing,"
    "(tab='active' AND state='succeeded' AND operation_id IN (SELECT value FROM json_each(?2))) AS generic_access_busy"
    " FROM classified)"
    " SELECT COALESCE(SUM(executor_family<>'metadata' AND tab IN ('active','queued')),0),"
    "COALESCE(SUM(retired=0 AND tab='issues' AND ((executor_family<>'metadata' AND (state IN ('blocked',"
    "'terminal_failed') OR (state IN ('runnable','waiting_retry','running') AND "
    "failure_category='download_traffic_blocked'))) OR namespace_rejected OR bind_file_in_use>0 OR bind_claimed>0)),0),"
    "COALESCE(SUM(tab='queued' AND executor_family<>'transfer'),0),"
    "COALESCE(SUM(tab='active' AND executor_family<>'transfer'),0),"
    "COALESCE(SUM(tab='active' AND (bind_busy_finishing OR generic_access_busy)),0),"
    "COALESCE(SUM(CASE WHEN tab='active' THEN CASE WHEN bind_busy_finishing THEN 3 WHEN generic_access_busy THEN 1"
    " ELSE 0 END ELSE 0 END),0)"
    " FROM current_work_classification";

sql::Result<ActivityWorkCounts> read_counts(const sql::Row& row) {
  ActivityWorkCounts c;
  return sql::RowColumns(row)(c.active_or_queued_work)(c.issues)(c.queued_non_transfer)(c.active_non_transfer)(
             c.active_busy)(c.active_busy_weight)
      .finish(std::move(c));
}

}  // namespace

std::expected<ActivityWorkCounts, StoreError> load_activity_work_counts(StateStore& store, const RootKey& root_key,
                                                                        std::string_view generic_access_operation_ids) {
  const auto classification = activity_classification_sql();
  if (!classification) return std::unexpected(invalid_stored_data_at_load("activity classification unavailable"));
  std::string statement(*classification);
  statement.append(work_counts_tail);
  auto counts = store.connection().query_single_row(statement, {root_key.view(), generic_access_operation_ids},
                                                    read_counts, sql::Caching::uncached);
  if (!counts) return std::unexpected(store_error_at(StoreOperation::load, counts.error()));
  return std::move(*counts);
}

}  // namespace velmora::core
