#include "store/operation_store/journal_in_flight_outcome.h"

#include <string_view>

#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_transaction.h"

namespace velmora::core {

namespace {

constexpr std::string_view active_file_update_echo_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN root_authority_state AS authority "
    "ON authority.root_key=echo.root_key AND authority.active_authority_generation=echo.authority_generation "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_update')";

}  // namespace

std::expected<OutcomeCommitResult, StoreError> commit_in_flight_outcome(StateStore& store, const RootKey& root_key,
                                                                        const AttemptOutcome& outcome) {
  return journal_transaction(store, [&] { return commit_attempt_outcome(store, root_key, outcome); });
}

std::expected<bool, StoreError> has_active_file_update_echo(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id) {
  auto answer = store.connection().query_i64(active_file_update_echo_sql, {root_key.view(), operation_id.view()});
  if (!answer) return journal_failure(stage_read, answer.error());
  return *answer != 0;
}

}  // namespace velmora::core
