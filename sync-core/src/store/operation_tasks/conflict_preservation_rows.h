#pragma once

// Single-row reads of one conflict or preservation step: a preservation work
// item's ordering keys, a work item started or ready to finalize, a conflict
// record's origin facts, the office-successor conflict a changed local file
// belongs to, the conflict source behind a preservation operation, and the
// copy placement of an office continuation. They only map columns; the
// callers check the values. Each answers nothing for no row.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct PreservationWorkOrderRow {
  std::int64_t priority_class = 0;
  std::string root_key;
  std::int64_t authority_generation = 0;
  sql::Bytes work_family_key;
  std::int64_t family_generation_sort = 0;
  sql::Bytes operation_sort_key;
  std::int64_t registration_ordinal_sort = 0;
  std::int64_t work_revision = 0;
};
// Keyed by the work id alone: work ids are unique across roots.
sql::Result<std::optional<PreservationWorkOrderRow>> load_preservation_work_order_row(sql::Connection& conn,
                                                                                      std::span<const std::uint8_t> work_id,
                                                                                      std::int64_t work_revision);

// One item of the preservation work list: its id, kind, and the eight
// values of the work order.
struct PreservationWorkCandidateRow {
  sql::Bytes work_id;
  std::string work_kind;
  std::int64_t priority_class = 0;
  std::string root_key;
  std::int64_t authority_generation = 0;
  sql::Bytes work_family_key;
  std::int64_t family_generation_sort = 0;
  sql::Bytes operation_sort_key;
  std::int64_t registration_ordinal_sort = 0;
  std::int64_t work_revision = 0;

  friend bool operator==(const PreservationWorkCandidateRow&, const PreservationWorkCandidateRow&) = default;
};
// The columns above, in that order.
inline constexpr std::string_view preservation_work_candidate_columns =
    "work.work_id,work.work_kind,work.priority_class,work.root_key,work.authority_generation,work.work_family_key,"
    "work.family_generation_sort,work.operation_sort_key,work.registration_ordinal_sort,work.work_revision";
sql::Result<PreservationWorkCandidateRow> preservation_work_candidate_row(const sql::Row& row);

struct StartedPreservationWorkRow {
  std::string work_kind;
  std::string root_key;
  std::int64_t authority_generation = 0;
  sql::Bytes operation_sort_key;
};
// A work item at that revision that started, or a finalization that is
// eligible.
sql::Result<std::optional<StartedPreservationWorkRow>> load_started_preservation_work_row(
    sql::Connection& conn, std::span<const std::uint8_t> work_id, std::int64_t work_revision);

struct ConflictOriginRow {
  std::optional<std::string> collision_detected_timestamp;
  std::optional<std::string> conflict_original_name;
  std::optional<std::int64_t> remote_source_position;
};
sql::Result<std::optional<ConflictOriginRow>> load_conflict_origin_row(sql::Connection& conn, const RootKey& root_key,
                                                                       std::string_view conflict_id);

struct OfficeSuccessorConflictRow {
  std::string item_id;
  std::string conflict_id;
  std::uint64_t generation = 0;  // the active tail generation of its local conflict source
};
struct OfficeSuccessorObservation {
  PlatformKey platform_key;
  std::int64_t creation_evidence = 0;
  std::int64_t current_size = 0;
  std::int64_t modified_100ns = 0;
  std::span<const std::uint8_t> journal_id;
  std::int64_t observed_usn = 0;
  std::string_view current_placement;
  std::int64_t authority_generation = 0;
};
// The unresolved conflict whose active office plain-successor source (still
// awaiting, sealed, blocked or with its copy durable) is the present, dirty
// object observed with exactly these facts, under that authority generation.
sql::Result<std::optional<OfficeSuccessorConflictRow>> load_office_successor_conflict_row(
    sql::Connection& conn, const RootKey& root_key, const OfficeSuccessorObservation& observation);

struct PreservationSourceRow {
  std::string conflict_id;
  std::string item_id;
  std::uint64_t generation = 0;
};
sql::Result<std::optional<PreservationSourceRow>> load_preservation_source_row(sql::Connection& conn,
                                                                              const RootKey& root_key,
                                                                              std::string_view preservation_operation_id);

struct ContinuationCopyRow {
  std::string scope_id;  // from the source's canonical snapshot
  sql::Bytes selected_parent_identity;
  std::string copy_component;
};
// A snapshot without a text scope id, or no selected parent, is a column
// failure.
sql::Result<std::optional<ContinuationCopyRow>> load_continuation_copy_row(sql::Connection& conn,
                                                                          const RootKey& root_key,
                                                                          std::string_view conflict_id,
                                                                          std::int64_t generation);

}  // namespace velmora::core
