#pragma once

// Records the store reads from one row: a journal entry's admission source,
// a root's Windows registration, the destination a preservation cleanup
// removes, and a task by the revision it expects. (A file update's echo with
// its task is `FileUpdateEchoTaskFacts`, store/attempts/file_update_echo_rows.)
// Each read runs one fixed statement inside the caller's transaction, maps
// the first row column by column in its fixed form and lets "no row" reach
// the caller as the library's no-rows failure: whether absence is an answer
// is the caller's. Lengths, words and documents are the caller's to check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

// The journal entry of an event id.
struct ObservationAdmissionSource {
  sql::Bytes local_object_id;
  std::int64_t sequence = 0;
  sql::Bytes replay_facts_digest;

  friend bool operator==(const ObservationAdmissionSource&, const ObservationAdmissionSource&) = default;
};
sql::Result<ObservationAdmissionSource> map_observation_admission_source(const sql::Row& row);
sql::Result<ObservationAdmissionSource> load_observation_admission_source(sql::Connection& conn,
                                                                         const RootKey& root_key,
                                                                         std::string_view event_id);

// The root's "windows" platform row.
struct SyncRootPlatformRegistration {
  sql::Bytes registration_tag;
  std::int64_t provider_registration_version = 0;

  friend bool operator==(const SyncRootPlatformRegistration&, const SyncRootPlatformRegistration&) = default;
};
sql::Result<SyncRootPlatformRegistration> map_sync_root_platform_registration(const sql::Row& row);
sql::Result<SyncRootPlatformRegistration> load_sync_root_platform_registration(sql::Connection& conn,
                                                                             const RootKey& root_key);

// The checkpoint of a preservation whose cleanup is recorded.
struct PreservationCleanupTarget {
  sql::Bytes destination_identity;
  std::int64_t cleanup_revision = 0;

  friend bool operator==(const PreservationCleanupTarget&, const PreservationCleanupTarget&) = default;
};
sql::Result<PreservationCleanupTarget> map_preservation_cleanup_target(const sql::Row& row);
sql::Result<PreservationCleanupTarget> load_preservation_cleanup_target(sql::Connection& conn,
                                                                       const RootKey& root_key,
                                                                       std::int64_t authority_generation,
                                                                       std::string_view operation_id,
                                                                       std::int64_t work_revision);

// A task as the planner wrote it; a negative generation fails the read.
struct OperationTaskIdentity {
  std::string plan_id;
  std::uint64_t generation = 0;
  std::string source_event_ids;     // JSON array
  std::string affected_identities;  // JSON array
  std::string idempotency_key;
  std::string intent;
  std::string payload;

  friend bool operator==(const OperationTaskIdentity&, const OperationTaskIdentity&) = default;
};
sql::Result<OperationTaskIdentity> map_operation_task_identity(const sql::Row& row);
// The task of the operation planned for exactly this revision.
sql::Result<OperationTaskIdentity> load_operation_task_by_revision(sql::Connection& conn, const RootKey& root_key,
                                                                  std::string_view operation_id,
                                                                  std::int64_t expected_revision);

}  // namespace velmora::core
