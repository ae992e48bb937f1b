#include "store/observations/authority_preservation_retirement.h"

#include <array>

namespace velmora::core {

namespace {

// ?1 root key, ?2 the retired generation; applied in this order.
constexpr std::array<std::string_view, 4> retirement_statements = {
    "UPDATE recovery_registrations SET state = 'retired',"
    " retirement_disposition = 'cancelled_pre_effect_authority_retired', work_revision = work_revision + 1"
    " WHERE root_key = ?1 AND authority_generation = ?2 AND registration_effect_started = 0"
    " AND state NOT IN ('retired', 'exhausted')",
    "UPDATE recovery_registrations SET retirement_disposition = 'registration_waiting_retired'"
    " WHERE root_key = ?1 AND authority_generation = ?2 AND registration_effect_started = 1"
    " AND state NOT IN ('retired', 'exhausted')",
    "UPDATE preservation_checkpoints SET"
    " retirement_disposition = CASE"
    " WHEN cleanup_revision IS NOT NULL AND cleanup_effect_started = 1 THEN 'cleanup_waiting_retired'"
    " WHEN cleanup_revision IS NOT NULL THEN NULL"
    " WHEN attempt_effect_started = 0 THEN 'cancelled_pre_effect_authority_retired'"
    " ELSE 'preservation_waiting_retired' END,"
    " work_revision = CASE"
    " WHEN cleanup_revision IS NOT NULL AND cleanup_effect_started = 0 THEN work_revision + 1"
    " WHEN cleanup_revision IS NULL AND attempt_effect_started = 0 THEN work_revision + 1"
    " ELSE work_revision END"
    " WHERE root_key = ?1 AND authority_generation = ?2"
    " AND phase NOT IN ('platform_acknowledged', 'local_copy_durable')",
    // Finished work items keep their state: only queued or parked ones move.
    "UPDATE preservation_work_items SET"
    " eligibility_state = CASE WHEN work_kind = 'cleanup' THEN 'parked' ELSE 'retired' END,"
    " work_revision = work_revision + 1"
    " WHERE root_key = ?1 AND authority_generation = ?2 AND eligibility_state IN ('eligible', 'parked')"
    " AND (work_kind IN ('registration', 'cleanup')"
    " OR (work_kind = 'preservation' AND EXISTS(SELECT 1 FROM preservation_checkpoints AS c"
    " WHERE c.root_key = ?1 AND c.authority_generation = ?2"
    " AND CAST(c.operation_id AS BLOB) = preservation_work_items.operation_sort_key"
    " AND c.attempt_effect_started = 0)))",
};

}  // namespace

std::expected<void, StoreError> retire_authority_preservation_work(StateStore& store, std::string_view root_key,
                                                                   std::int64_t retired_generation) {
  for (std::string_view statement : retirement_statements) {
    auto r = store.connection().execute(statement, {root_key, retired_generation});
    if (!r) return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, r.error().sqlite_code()));
  }
  return {};
}

}  // namespace velmora::core
