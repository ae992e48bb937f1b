#include "store/attempts/single_statement_checks.h"

#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

constexpr std::string_view succeeded_with_lease_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND state='succeeded' "
    "AND lease_generation=?3 AND started_unix_ms IS NOT NULL AND finished_unix_ms IS NOT NULL)";

constexpr std::string_view local_file_object_sql =
    "SELECT EXISTS(SELECT 1 FROM local_objects WHERE root_key=?1 AND platform_key=?2 AND creation_evidence=?3 "
    "AND platform_identity_generation=?4 AND kind='file')";

constexpr std::string_view recovery_reservation_sql =
    "SELECT EXISTS(SELECT 1 FROM namespace_reservations WHERE root_key=?1 AND scope_id=?2 AND parent_identity=?3 "
    "AND selected_name=?4 AND reservation_owner_kind='recovery' AND reservation_owner_id=?5 AND collision_key=?6)";

constexpr std::string_view completed_unauthorized_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=?1 "
    "AND attempt.operation_id=?2 AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) "
    "FROM operation_attempts AS latest WHERE latest.root_key=?1 AND latest.operation_id=?2) "
    "AND attempt.state='succeeded' AND attempt.failure_category IS NULL AND attempt.lease_generation>0 "
    "AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NOT NULL) "
    "AND NOT EXISTS(SELECT 1 FROM placeholder_effect_authorizations AS authorization, "
    "json_each(authorization.operation_ids_json) AS listed WHERE authorization.root_key=?1 AND listed.value=?2) "
    "AND (?3 IS NULL OR EXISTS(SELECT 1 FROM operation_tasks WHERE root_key=?1 AND operation_id=?3))";

constexpr std::string_view latest_lease_generation_sql =
    "SELECT lease_generation FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=(SELECT MAX(attempt_number) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2)";

}  // namespace

std::expected<bool, StoreError> attempt_succeeded_with_lease(StateStore& store, const RootKey& root_key,
                                                             std::string_view operation_id,
                                                             std::int64_t lease_generation) {
  return ask_store_predicate(store, succeeded_with_lease_sql, {root_key.view(), operation_id, lease_generation});
}

std::expected<bool, StoreError> local_file_object_exists(StateStore& store, const RootKey& root_key,
                                                         const PlatformKey& platform_key,
                                                         std::int64_t creation_evidence,
                                                         std::int64_t platform_identity_generation) {
  return ask_store_predicate(store, local_file_object_sql,
                             {root_key.view(), platform_key.bytes(), creation_evidence, platform_identity_generation});
}

std::expected<bool, StoreError> recovery_reservation_exists(StateStore& store, const RootKey& root_key,
                                                            const RecoveryNameSlot& slot, std::string_view owner_id) {
  return ask_store_predicate(store, recovery_reservation_sql,
                             {root_key.view(), slot.scope_id, slot.parent_identity, slot.selected_name, owner_id,
                              slot.collision_key});
}

std::expected<bool, StoreError> latest_attempt_completed_unauthorized(
    StateStore& store, const RootKey& root_key, std::string_view operation_id,
    std::optional<std::string_view> required_operation_id) {
  return ask_store_predicate(store, completed_unauthorized_sql, {root_key.view(), operation_id, required_operation_id});
}

sql::Result<std::uint64_t> load_latest_attempt_lease_generation(StateStore& store, const RootKey& root_key,
                                                                std::string_view operation_id) {
  return store.connection().query_u64(latest_lease_generation_sql, {root_key.view(), operation_id},
                                      sql::Caching::uncached);
}

}  // namespace velmora::core
