#include "store/roots/upload_candidate_queries.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace upload_candidate_sql {
// The entry's event id is selected twice: the planner's replay check and
// its definition read the row by position.
const std::string_view unplanned_creation_entry =
    "SELECT entry.event_id,object.current_size,object.current_modified_100ns,object.creation_evidence,"
    "object.observed_usn,object.journal_id,object.current_placement,entry.event_id,"
    "authority.active_authority_generation FROM root_authority_state AS authority "
    "JOIN local_objects AS object ON object.root_key=authority.root_key AND object.local_object_id=?2 "
    "JOIN local_observation_journal AS entry ON entry.root_key=object.root_key "
    "AND entry.local_object_id=object.local_object_id AND entry.sequence=object.local_change_sequence "
    "WHERE authority.root_key=?1 AND authority.active_authority_generation>0 AND object.kind='file' "
    "AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.linked_item_id IS NULL "
    "AND object.platform_key=?3 AND object.platform_identity_generation=?4 AND object.local_change_sequence=?5 "
    "AND entry.status IN ('pending','coalesced') AND entry.planned_operation_id IS NULL "
    "AND (entry.kind='created' OR (entry.kind IN ('metadata_modified','content_modified') "
    "AND EXISTS(SELECT 1 FROM local_observation_journal AS creation WHERE creation.root_key=object.root_key "
    "AND creation.local_object_id=object.local_object_id AND creation.kind='created' "
    "AND creation.status IN ('pending','coalesced') AND creation.planned_operation_id IS NULL "
    "AND creation.observed_platform_key=object.platform_key "
    "AND creation.observed_generation=object.platform_identity_generation "
    "AND creation.observed_creation_evidence=object.creation_evidence)))";
}  // namespace upload_candidate_sql

namespace {

sql::Result<UnplannedCreationEntry> read_unplanned_creation_entry(const sql::Row& row) {
  UnplannedCreationEntry r;
  std::string repeated_event_id;
  return sql::RowColumns(row)(r.event_id)(r.current_size)(r.current_modified_100ns)(r.creation_evidence)(
             r.observed_usn)(r.journal_id)(r.current_placement)(repeated_event_id)(r.active_authority_generation)
      .finish(std::move(r));
}

}  // namespace

std::expected<std::optional<UnplannedCreationEntry>, StoreError> find_unplanned_creation_entry(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const PlatformKey& platform_key, std::int64_t platform_identity_generation, std::int64_t local_change_sequence) {
  auto row = sql::optional_row(store.connection().query_single_row(
      upload_candidate_sql::unplanned_creation_entry,
      {root_key.view(), local_object_id.bytes(), platform_key.bytes(), platform_identity_generation,
       local_change_sequence},
      &read_unplanned_creation_entry));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
