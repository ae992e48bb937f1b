#include "store/echo/single_row_records.h"

#include <utility>

#include "store/conflicts/conflict_reads.h"
#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view admission_source_sql =
    "SELECT local_object_id,sequence,replay_facts_digest FROM local_observation_journal"
    " WHERE root_key=?1 AND event_id=?2";

constexpr std::string_view windows_registration_sql =
    "SELECT registration_tag,provider_registration_version FROM sync_root_platforms"
    " WHERE root_key=?1 AND platform='windows'";

constexpr std::string_view task_by_revision_sql =
    "SELECT plan_id,generation,source_event_ids,affected_identities,idempotency_key,intent,payload"
    " FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND expected_revision=?3";

}  // namespace

sql::Result<ObservationAdmissionSource> map_observation_admission_source(const sql::Row& row) {
  ObservationAdmissionSource r;
  return sql::RowColumns(row)(r.local_object_id)(r.sequence)(r.replay_facts_digest).finish(std::move(r));
}

sql::Result<ObservationAdmissionSource> load_observation_admission_source(sql::Connection& conn,
                                                                         const RootKey& root_key,
                                                                         std::string_view event_id) {
  return conn.query_single_row(admission_source_sql, {root_key.view(), event_id}, map_observation_admission_source);
}

sql::Result<SyncRootPlatformRegistration> map_sync_root_platform_registration(const sql::Row& row) {
  SyncRootPlatformRegistration r;
  return sql::RowColumns(row)(r.registration_tag)(r.provider_registration_version).finish(std::move(r));
}

sql::Result<SyncRootPlatformRegistration> load_sync_root_platform_registration(sql::Connection& conn,
                                                                             const RootKey& root_key) {
  return conn.query_single_row(windows_registration_sql, {root_key.view()}, map_sync_root_platform_registration);
}

sql::Result<PreservationCleanupTarget> map_preservation_cleanup_target(const sql::Row& row) {
  PreservationCleanupTarget r;
  return sql::RowColumns(row)(r.destination_identity)(r.cleanup_revision).finish(std::move(r));
}

sql::Result<PreservationCleanupTarget> load_preservation_cleanup_target(sql::Connection& conn,
                                                                       const RootKey& root_key,
                                                                       std::int64_t authority_generation,
                                                                       std::string_view operation_id,
                                                                       std::int64_t work_revision) {
  return conn.query_single_row(conflict_read_sql::load_preservation_cleanup,
                               {root_key.view(), authority_generation, operation_id, work_revision},
                               map_preservation_cleanup_target);
}

sql::Result<OperationTaskIdentity> map_operation_task_identity(const sql::Row& row) {
  OperationTaskIdentity r;
  return sql::RowColumns(row)(r.plan_id)(r.generation)(r.source_event_ids)(r.affected_identities)(
             r.idempotency_key)(r.intent)(r.payload)
      .finish(std::move(r));
}

sql::Result<OperationTaskIdentity> load_operation_task_by_revision(sql::Connection& conn, const RootKey& root_key,
                                                                  std::string_view operation_id,
                                                                  std::int64_t expected_revision) {
  return conn.query_single_row(task_by_revision_sql, {root_key.view(), operation_id, expected_revision},
                               map_operation_task_identity);
}

}  // namespace velmora::core
