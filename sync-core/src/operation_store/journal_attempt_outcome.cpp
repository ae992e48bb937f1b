#include "operation_store/journal_attempt_outcome.h"

#include <limits>
#include <string>

#include "store/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view business_child_sql =
    "SELECT EXISTS(SELECT 1 FROM local_conflict_business_children WHERE root_key=?1 AND child_operation_id=?2)";

// ?6 says whether the state is terminal: "blocked" keeps its finish time.
constexpr std::string_view record_outcome_sql =
    "UPDATE operation_attempts SET state=?4,failure_category=?5,"
    "finished_unix_ms=CASE WHEN ?6 THEN ?7 ELSE finished_unix_ms END WHERE root_key=?1 AND operation_id=?2 AND "
    "lease_generation=?3 AND state='running' AND attempt_number=(SELECT MAX(attempt_number) FROM "
    "operation_attempts WHERE root_key=?1 AND operation_id=?2)";

StoreError journal_failure(const sql::DatabaseError& e) { return StoreError::journal("sqlite", e.describe()); }

}  // namespace

std::expected<AttemptOutcomeAnswer, StoreError> record_attempt_outcome(StateStore& store, std::string_view root_key,
                                                                       std::string_view operation_id,
                                                                       const AttemptOutcomeRecord& record) {
  switch (record.state) {
    case AttemptState::blocked:
    case AttemptState::terminal_failed:
    case AttemptState::cancelled:
      break;
    default:
      return std::unexpected(StoreError::journal("unsupported_outcome", std::string(word(record.state))));
  }
  if (record.lease_generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return AttemptOutcomeAnswer::not_recorded;
  auto& conn = store.connection();
  auto child = conn.query_i64(business_child_sql, {root_key, operation_id});
  if (!child) return std::unexpected(journal_failure(child.error()));
  if (*child != 0) return std::unexpected(StoreError::journal("business_child_operation", std::string(operation_id)));

  const std::optional<std::string_view> category =
      record.failure_category ? std::optional<std::string_view>(word(*record.failure_category)) : std::nullopt;
  auto changed = conn.execute(record_outcome_sql,
                              {root_key, operation_id, record.lease_generation, word(record.state), category,
                               is_finished(record.state), record.finished_unix_ms});
  if (!changed) return std::unexpected(journal_failure(changed.error()));
  return *changed == 1 ? AttemptOutcomeAnswer::recorded : AttemptOutcomeAnswer::not_recorded;
}

}  // namespace velmora::core
