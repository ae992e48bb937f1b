#pragma once

// The list rows of the local conflict store, one record and one reader per
// row shape. The readers only convert; the operation that ran the statement
// makes every check. Generations, sizes, times and USNs of a source are read
// as unsigned, so a negative stored value fails the read instead of turning
// into a large one.
//
// The texts given here are the lists whose conditions are this store's own
// and small; every list is bounded (2 where one row is wanted and a second
// must be seen, 17 reservations, 32 a page, 1000 collision keys).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

// The unlinked local file that holds a remote item's name.
struct PositiveCollisionMatch {
  std::string local_identity;
  std::uint64_t local_change_sequence = 0;
};
sql::Result<PositiveCollisionMatch> read_positive_collision_match(const sql::Row& row);

// A dirty, present local file whose journalled facts equal its current ones.
struct SavedCopySourceCandidate {
  sql::Bytes local_object_id;
  sql::Bytes platform_key;
  std::int64_t platform_identity_generation = 0;
  std::int64_t local_change_sequence = 0;
  std::int64_t creation_evidence = 0;
  std::int64_t current_modified_100ns = 0;
  std::int64_t current_size = 0;
  sql::Bytes journal_id;  // the statement requires both
  std::int64_t observed_usn = 0;
  std::string current_placement;
  std::optional<std::int64_t> base_remote_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_fingerprint;
};
sql::Result<SavedCopySourceCandidate> read_saved_copy_source_candidate(const sql::Row& row);

// A source whose original file is retired.
struct CompletedSourceFacts {
  std::string conflict_id;
  std::uint64_t generation = 0;
  std::uint64_t creation_evidence = 0;
  std::uint64_t modified_100ns = 0;
  std::uint64_t size = 0;
  sql::Bytes journal_id;
  std::uint64_t usn = 0;
  std::string placement;
};
sql::Result<CompletedSourceFacts> read_completed_source_facts(const sql::Row& row);

struct CompletedChildSourceRow {
  std::string conflict_id;
  std::uint64_t generation = 0;
  sql::Bytes local_object_id;
  std::uint64_t sequence = 0;
};
sql::Result<CompletedChildSourceRow> read_completed_child_source_row(const sql::Row& row);

// An attempt of an upload planned from the lineage; `upload_unstarted` is
// what the statement computed.
struct LineageUploadRow {
  std::string operation_id;
  bool upload_unstarted = false;
};
sql::Result<LineageUploadRow> read_lineage_upload_row(const sql::Row& row);

struct RecoveryReservationRow {
  std::string scope_id;
  std::string parent_identity;
  std::string selected_name;
  std::string collision_key;
};
sql::Result<RecoveryReservationRow> read_recovery_reservation_row(const sql::Row& row);

struct RecoveryParentReservationRow {
  std::string scope_id;
  std::string selected_name;
  std::string collision_key;
};
sql::Result<RecoveryParentReservationRow> read_recovery_parent_reservation_row(const sql::Row& row);

struct RetiredProjectionObservationRow {
  std::string operation_id;
  std::string kind;
};
sql::Result<RetiredProjectionObservationRow> read_retired_projection_observation_row(const sql::Row& row);

// Single-column lists.
sql::Result<std::string> read_recovery_collision_key(const sql::Row& row);
sql::Result<std::string> read_retired_projection_candidate_id(const sql::Row& row);

namespace local_conflict_row_sql {

// ?1 root, ?2 and ?3 the conflict id and generation after which the page
// starts.
inline constexpr std::string_view completed_child_sources =
    "SELECT source.conflict_id,source.generation,source.local_object_id,source.sequence"
    " FROM local_conflict_sources AS source JOIN local_conflict_business_children AS child"
    " USING(root_key,conflict_id,generation)"
    " WHERE source.root_key=?1 AND child.phase='completed' AND (source.conflict_id,source.generation)>(?2,?3)"
    " ORDER BY source.conflict_id,source.generation LIMIT 32";

// ?1 root, ?2 the reservation owner.
inline constexpr std::string_view recovery_reservations =
    "SELECT scope_id,parent_identity,selected_name,collision_key FROM namespace_reservations"
    " WHERE root_key=?1 AND reservation_owner_kind='recovery' AND reservation_owner_id=?2 LIMIT 17";

// ?1 root, ?2 the parent identity, ?3 the reservation owner.
inline constexpr std::string_view recovery_parent_reservations =
    "SELECT scope_id,selected_name,collision_key FROM namespace_reservations"
    " WHERE root_key=?1 AND parent_identity=?2 AND reservation_owner_kind='recovery' AND reservation_owner_id=?3"
    " LIMIT 17";

// ?1 root, ?2 and ?3 two parent identities, ?4 the recovery directory's
// identity as lower-case hex (the stored key is compared through its hex
// form), ?5 a JSON array of candidate keys: the candidates already taken,
// under either parent or by a recovered copy placed in the directory whose
// conflict has no local source.
inline constexpr std::string_view recovery_collision_keys =
    "SELECT DISTINCT taken.collision_key FROM ("
    "SELECT collision_key FROM namespace_reservations WHERE root_key=?1 AND parent_identity IN (?2,?3)"
    " UNION ALL "
    "SELECT COALESCE(json_extract(conflict.selected_recovery_placement_json,'$.collision_key'),"
    "json_extract(conflict.selected_conflict_placement_json,'$.collision_key'))"
    " FROM recovery_records AS recovery JOIN preservation_checkpoints AS checkpoint"
    " ON checkpoint.root_key=recovery.root_key AND checkpoint.operation_id=recovery.operation_id"
    " JOIN conflict_records AS conflict ON conflict.root_key=recovery.root_key"
    " AND conflict.conflict_id=recovery.conflict_id"
    " WHERE recovery.root_key=?1 AND checkpoint.selected_parent_kind='recovery_directory'"
    " AND lower(hex(checkpoint.selected_parent_identity))=?4"
    " AND NOT EXISTS(SELECT 1 FROM local_conflict_sources AS source WHERE source.root_key=conflict.root_key"
    " AND source.conflict_id=conflict.conflict_id)) AS taken"
    " WHERE taken.collision_key IN (SELECT value FROM json_each(?5)) LIMIT 1000";

// ?1 root, ?2 the operation id after which the page starts ('' for the first).
inline constexpr std::string_view retired_projection_observations =
    "SELECT operation_id,kind FROM local_conflict_retired_projection_observations"
    " WHERE root_key=?1 AND operation_id>?2 ORDER BY operation_id LIMIT 32";

}  // namespace local_conflict_row_sql

}  // namespace velmora::core
