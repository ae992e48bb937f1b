#pragma once

// One conflict family of a sync root as a row of `conflict_records` reads:
// the row mapping of the conflict record page query, and the page read itself.
// The mapping takes values as stored and checks nothing but their storage
// class; what the values mean is for the table's constraints and the readers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

// One field per column of the page query, in column order. `root_key` is a
// parameter of the query, not a field.
struct ConflictRecord {
  std::string conflict_id;
  std::string item_id;
  std::string scope_id;
  std::optional<sql::Bytes> local_identity;
  std::string conflict_kind;
  std::string conflict_state;  // a ConflictState word
  std::string source_events_json;
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_fingerprint;
  std::optional<std::int64_t> pending_revision;
  std::optional<std::string> pending_fingerprint;
  std::optional<std::int64_t> frozen_local_sequence;
  std::optional<std::string> protected_desired_placement_json;
  std::optional<std::string> selected_conflict_placement_json;
  std::optional<std::string> selected_recovery_placement_json;
  std::optional<std::string> preservation_operation_id;
  std::optional<std::string> apply_operation_id;
  std::optional<std::string> upload_operation_id;
  std::int64_t milestones = 0;
  std::optional<std::string> blocking_reason;
  std::optional<std::string> resolution_reason;
  std::optional<std::int64_t> active_tail_generation;
  std::int64_t collision_snapshot_required = 0;
  std::optional<std::string> collision_detected_timestamp;
  std::optional<std::string> conflict_original_name;
  std::optional<std::int64_t> remote_source_position;

  friend bool operator==(const ConflictRecord&, const ConflictRecord&) = default;
};

// ?1 root key, ?2 the last conflict id of the previous page ('' for the first
// page), ?3 the page size.
inline constexpr std::string_view conflict_record_page_sql =
    "SELECT conflict_id,item_id,scope_id,local_identity,conflict_kind,conflict_state,source_events_json,"
    "base_revision,base_content_version,base_fingerprint,pending_revision,pending_fingerprint,"
    "frozen_local_sequence,protected_desired_placement_json,selected_conflict_placement_json,"
    "selected_recovery_placement_json,preservation_operation_id,apply_operation_id,upload_operation_id,milestones,"
    "blocking_reason,resolution_reason,active_tail_generation,collision_snapshot_required,"
    "collision_detected_timestamp,conflict_original_name,remote_source_position FROM conflict_records "
    "WHERE root_key=?1 AND conflict_id>?2 ORDER BY conflict_id LIMIT ?3";

inline constexpr std::int64_t conflict_record_page_size = 128;

// Reads columns 0 to 26 in order; the first column that fails ends the read
// with the database layer's column error (a type error naming the column and
// the storage class found, or a conversion error for text that is not UTF-8).
// No value is converted between storage classes.
sql::Result<ConflictRecord> read_conflict_record_row(const sql::Row& row);

// The root's conflict records after `after_conflict_id` in conflict id order,
// at most one page. A row that does not map fails the whole page as a failed
// load (operation "load", kind "sqlite"), with SQLite's result code only when
// SQLite itself failed.
std::expected<std::vector<ConflictRecord>, StoreError> read_conflict_record_page(sql::Connection& conn,
                                                                                 const RootKey& root_key,
                                                                                 std::string_view after_conflict_id);

}  // namespace velmora::core
