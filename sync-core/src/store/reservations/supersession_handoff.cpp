#include "store/reservations/supersession_handoff.h"

#include "store/db/sql.h"
#include "store/db/statement_outcome.h"

namespace velmora::core {

namespace {

constexpr std::string_view handoff_untouched_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_handoffs AS handoff "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=handoff.root_key "
    "AND echo.operation_id=handoff.source_operation_id "
    "JOIN operation_tasks AS mutation ON mutation.root_key=handoff.root_key "
    "AND mutation.operation_id=handoff.mutation_operation_id "
    "WHERE handoff.root_key=?1 AND handoff.source_operation_id=?2 AND handoff.mutation_operation_id=?3 "
    "AND handoff.authority_generation=?4 AND echo.authority_generation=?4 AND echo.response_state='pending' "
    "AND echo.scan_state='pending' AND echo.echo_state='pending' AND echo.authoritative_echo_revision IS NULL "
    "AND json_extract(mutation.payload,'$.payload.MutationEchoHandoffV1.source_operation_id')=?2) "
    "AND (SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2)=1 "
    "AND EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=0 "
    "AND state='succeeded' AND lease_generation IS NULL AND started_unix_ms IS NULL AND finished_unix_ms=0 "
    "AND retry_count=0 AND checkpoint_revision=0) "
    "AND (SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id=?3)=1 "
    "AND EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?3 AND attempt_number=0 "
    "AND state='cancelled' AND failure_category='local_mutation_superseded' AND lease_generation IS NULL "
    "AND started_unix_ms IS NULL AND finished_unix_ms IS NULL AND retry_count=0 AND checkpoint_revision=0) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_receipts WHERE root_key=?1 AND operation_id=?3) "
    "AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?3)";

}  // namespace

std::expected<bool, StoreError> supersession_handoff_untouched(StateStore& store, const RootKey& root_key,
                                                               std::string_view superseded_operation_id,
                                                               std::string_view mutation_operation_id,
                                                               std::int64_t authority_generation) {
  return row_presence_result(
      StoreOperation::migration,
      store.connection().query_single_row(
          handoff_untouched_sql,
          {root_key.view(), superseded_operation_id, mutation_operation_id, authority_generation},
          [](const sql::Row& r) { return r.boolean(0); }, sql::Caching::uncached));
}

}  // namespace velmora::core
