#pragma once

// Single-row reads of preservation work: a work item that may be started or
// continued, a work item with its root's authority, the facts a finalization
// of a durable local copy rests on, the revisions of a preservation
// checkpoint and the upload attempt of a unique-content conflict. Columns
// keep their storage class; the callers decide on the values. No row is the
// no-rows failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/db/sql.h"
#include "store/db/sql_text.h"

namespace velmora::core {

// Work that may run now: eligible or started, and finalization work or work
// of its root's active authority generation (a root without authority state
// admits finalization work only).
inline constexpr sql::ConstText runnable_preservation_work =
    " FROM preservation_work_items AS work"
    " LEFT JOIN root_authority_state AS authority ON authority.root_key=work.root_key"
    " WHERE work.eligibility_state IN ('eligible','started')"
    " AND (work.work_kind='finalization' OR authority.active_authority_generation=work.authority_generation)";

struct PreservationWorkClaimRow {
  std::string work_kind;
  std::string eligibility_state;
  std::string root_key;
  std::int64_t authority_generation = 0;
  sql::Bytes operation_sort_key;
};
sql::Result<PreservationWorkClaimRow> map_preservation_work_claim_row(const sql::Row& row);
sql::Result<PreservationWorkClaimRow> read_preservation_work_claim_row(sql::Connection& conn,
                                                                       std::span<const std::uint8_t> work_id,
                                                                       std::int64_t work_revision);

// Any state; a root without authority state gives no row.
struct PreservationWorkAuthorityRow {
  std::string work_kind;
  std::string eligibility_state;
  std::string root_key;
  std::int64_t authority_generation = 0;
  std::optional<std::int64_t> active_authority_generation;
  std::int64_t recovery_projection_revision = 0;
  sql::Bytes operation_sort_key;
};
sql::Result<PreservationWorkAuthorityRow> map_preservation_work_authority_row(const sql::Row& row);
sql::Result<PreservationWorkAuthorityRow> read_preservation_work_authority_row(sql::Connection& conn,
                                                                               std::span<const std::uint8_t> work_id,
                                                                               std::int64_t work_revision);

// Eligible finalization work whose checkpoint, ordinary durable recovery
// record, conflict and generation all stand at the durable local copy under
// the root's active authority, in a scope the user owns or shares, while the
// conflict's apply still waits with attempt 0.
// The durable local copy a finalization work item ?1 at revision ?2 would
// finish: everything after the column list, ending in its WHERE conditions.
inline constexpr sql::ConstText durable_copy_finalization =
    " FROM preservation_work_items AS work JOIN preservation_checkpoints AS checkpoint "
    "ON checkpoint.root_key=work.root_key AND checkpoint.authority_generation=work.authority_generation "
    "AND checkpoint.operation_id=CAST(work.operation_sort_key AS TEXT) AND checkpoint.work_revision=work.work_revision "
    "JOIN recovery_records AS recovery ON recovery.root_key=checkpoint.root_key "
    "AND recovery.operation_id=checkpoint.operation_id AND recovery.conflict_id=checkpoint.family_id "
    "AND recovery.family_generation=checkpoint.family_generation "
    "AND recovery.operation_revision=checkpoint.operation_revision "
    "AND recovery.destination_identity=checkpoint.destination_identity AND recovery.record_kind='ordinary' "
    "AND recovery.resolution_state='durable' "
    "JOIN conflict_records AS conflict ON conflict.root_key=checkpoint.root_key "
    "AND conflict.conflict_id=checkpoint.family_id AND conflict.active_tail_generation=checkpoint.family_generation "
    "AND conflict.conflict_state='local_copy_durable' "
    "JOIN conflict_generations AS generation ON generation.root_key=checkpoint.root_key "
    "AND generation.conflict_id=checkpoint.family_id AND generation.generation=checkpoint.family_generation "
    "AND generation.generation_state='local_copy_durable' "
    "AND generation.active_operation_revision=checkpoint.operation_revision "
    "JOIN root_authority_state AS authority ON authority.root_key=work.root_key "
    "AND authority.active_authority_generation=work.authority_generation "
    "JOIN operation_attempts AS apply_attempt ON apply_attempt.root_key=conflict.root_key "
    "AND apply_attempt.operation_id=conflict.apply_operation_id AND apply_attempt.attempt_number=0 "
    "AND apply_attempt.state='pending' "
    "WHERE work.work_id=?1 AND work.work_revision=?2 AND work.work_kind='finalization' "
    "AND work.eligibility_state='eligible' AND checkpoint.phase='local_copy_durable'";

struct PreservationFinalizationRow {
  std::string root_key;
  std::int64_t authority_generation = 0;
  std::string operation_id;
  std::int64_t family_generation = 0;
  std::int64_t operation_revision = 0;
  sql::Bytes destination_identity;
  std::string destination_fingerprint;
  std::string selected_parent_kind;
  sql::Bytes selected_parent_identity;
  std::optional<sql::Bytes> selected_parent_link_token;              // "platform_directory" only
  std::optional<std::int64_t> selected_parent_identity_generation;  // "platform_directory" only
  std::string apply_operation_id;
  std::string upload_operation_id;
};
sql::Result<PreservationFinalizationRow> map_preservation_finalization_row(const sql::Row& row);
sql::Result<PreservationFinalizationRow> read_preservation_finalization_row(sql::Connection& conn,
                                                                            std::span<const std::uint8_t> work_id,
                                                                            std::int64_t work_revision);

// The preservation checkpoint at a work revision with its operation's
// expected remote revision (none when the task expects none).
struct CheckpointRevisionTriple {
  std::int64_t attempt_number = 0;
  std::int64_t family_generation = 0;
  std::optional<std::int64_t> expected_revision;
};
struct PreservationCheckpointKey {
  std::string_view root_key;
  std::int64_t authority_generation = 0;
  std::string_view operation_id;
  std::int64_t work_revision = 0;
};
sql::Result<CheckpointRevisionTriple> map_checkpoint_revision_triple(const sql::Row& row);
sql::Result<CheckpointRevisionTriple> read_checkpoint_revision_triple(sql::Connection& conn,
                                                                      const PreservationCheckpointKey& key);

// The newest upload of an item that a unique-content conflict names, while
// its latest attempt has not started (highest created order, then the
// greater operation id).
struct ConflictUploadAttemptPair {
  std::string operation_id;
  std::int64_t attempt_number = 0;
};
sql::Result<ConflictUploadAttemptPair> map_conflict_upload_attempt_pair(const sql::Row& row);
sql::Result<ConflictUploadAttemptPair> read_conflict_upload_attempt_pair(sql::Connection& conn,
                                                                         std::string_view root_key,
                                                                         std::string_view item_id);

}  // namespace velmora::core
