#include "store/operation_store/journal_counters.h"

#include <optional>
#include <string>

#include "store/db/row_columns.h"
#include "store/operation_store/journal_error.h"

namespace velmora::core {
namespace {

constexpr std::string_view retry_count_of_attempt_sql =
    "SELECT retry_count FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";

constexpr std::string_view checkpoint_revision_of_attempt_sql =
    "SELECT checkpoint_revision FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3";

std::string_view counter_name(AttemptCounter counter) noexcept {
  return counter == AttemptCounter::retry_count ? "retry count" : "checkpoint revision";
}

}  // namespace

std::expected<void, StoreError> require_counter_room(AttemptCounter counter, std::int64_t value) {
  if (value >= attempt_counter_limit(counter)) {
    return journal_broken(std::string(counter_name(counter)) + " has no room to go one higher");
  }
  return {};
}

std::expected<void, StoreError> require_attempt_counter_room(sql::Connection& conn, std::string_view root_key,
                                                             std::string_view operation_id,
                                                             std::int64_t attempt_number, AttemptCounter counter) {
  const std::string_view statement = counter == AttemptCounter::retry_count ? retry_count_of_attempt_sql
                                                                            : checkpoint_revision_of_attempt_sql;
  auto value = sql::optional_row(conn.query_single_row(statement, {root_key, operation_id, attempt_number},
                                                       [](const sql::Row& row) { return row.i64(0); }));
  if (!value) return journal_failure(stage_read, value.error());
  if (!*value) return {};
  return require_counter_room(counter, **value);
}

}  // namespace velmora::core
