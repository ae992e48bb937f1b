#include "store/roots/upload_candidate_queries.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace upload_candidate_sql {
const std::string_view unplanned_new_file =
    "SELECT entry.event_id,object.local_object_id,object.local_change_sequence,object.current_placement "
    "FROM local_objects AS object JOIN local_observation_journal AS entry ON entry.root_key=object.root_key "
    "AND entry.event_id=object.last_event_id "
    "WHERE object.root_key=?1 AND object.platform_key=?2 AND object.platform_identity_generation=?3 "
    "AND object.creation_evidence=?4 AND object.current_modified_100ns=?5 AND object.current_size=?6 "
    "AND object.journal_id=?7 AND object.observed_usn=?8 AND object.kind='file' AND object.lifecycle='present' "
    "AND object.dirty_state='dirty' AND object.linked_item_id IS NULL AND object.linked_scope_id IS NULL "
    "AND object.base_remote_revision IS NULL AND object.base_content_size IS NULL "
    "AND object.base_fingerprint IS NULL AND object.base_content_version IS NULL "
    // Its last observation, seen exactly as the file is now and untouched.
    "AND entry.local_object_id=object.local_object_id AND entry.sequence=object.local_change_sequence "
    "AND entry.kind IN ('created','content_modified','metadata_modified') "
    "AND entry.source IN ('watcher_scan','initial_scan') AND entry.status='pending' "
    "AND entry.planned_operation_id IS NULL AND entry.suppression_operation_id IS NULL "
    "AND entry.before_placement IS NULL AND entry.observed_platform_key=object.platform_key "
    "AND entry.observed_generation=object.platform_identity_generation "
    "AND entry.observed_creation_evidence=object.creation_evidence AND entry.observed_size=object.current_size "
    "AND entry.observed_modified_100ns=object.current_modified_100ns AND entry.observed_journal_id=object.journal_id "
    "AND entry.observed_usn=object.observed_usn AND entry.observed_usn>0 "
    "AND entry.after_placement=object.current_placement "
    "AND json_extract(object.current_placement,'$.stable_parent.platform_key')=?9 "
    "AND json_extract(object.current_placement,'$.stable_parent.creation_100ns')=?10 "
    "AND json_extract(object.current_placement,'$.stable_parent.kind')=?11 "
    // Nothing has been planned or begun for it yet.
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS newer WHERE newer.root_key=object.root_key "
    "AND newer.local_object_id=object.local_object_id AND newer.sequence>entry.sequence) "
    "AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=object.root_key "
    "AND snapshot.local_object_id=object.local_object_id) "
    "AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=object.root_key "
    "AND echo.local_object_id=object.local_object_id) "
    "AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=object.root_key "
    "AND proposal.local_object_id=object.local_object_id) "
    "AND NOT EXISTS(SELECT 1 FROM operation_tasks AS task, json_each(task.source_event_ids) AS listed "
    "WHERE task.root_key=object.root_key AND listed.value=entry.event_id)";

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

sql::Result<UnplannedNewFile> read_unplanned_new_file(const sql::Row& row) {
  UnplannedNewFile r;
  return sql::RowColumns(row)(r.event_id)(r.local_object_id)(r.sequence)(r.current_placement).finish(std::move(r));
}

}  // namespace

sql::Result<UnlinkedCreatedFileFacts> map_unlinked_created_file_facts(const sql::Row& row) {
  UnlinkedCreatedFileFacts r;
  std::string repeated_event_id;
  return sql::RowColumns(row)(r.event_id)(r.current_size)(r.current_modified_100ns)(r.creation_evidence)(
             r.observed_usn)(r.journal_id)(r.current_placement)(repeated_event_id)(r.active_authority_generation)
      .finish(std::move(r));
}

std::expected<std::optional<UnlinkedCreatedFileFacts>, StoreError> find_unplanned_creation_entry(
    StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
    const PlatformKey& platform_key, std::int64_t platform_identity_generation, std::int64_t local_change_sequence) {
  auto row = sql::optional_row(store.connection().query_single_row(
      upload_candidate_sql::unplanned_creation_entry,
      {root_key.view(), local_object_id.bytes(), platform_key.bytes(), platform_identity_generation,
       local_change_sequence},
      &map_unlinked_created_file_facts));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

std::expected<std::optional<UnplannedNewFile>, StoreError> find_unplanned_new_file(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  const NewFileObservation& file) {
  auto row = sql::optional_row(store.connection().query_single_row(
      upload_candidate_sql::unplanned_new_file,
      {root_key.view(), file.platform_key.bytes(), file.platform_identity_generation, file.creation_evidence,
       file.modified_100ns, file.size, file.journal_id, file.observed_usn, file.stable_parent_key_hex,
       file.stable_parent_creation_100ns, file.stable_parent_kind},
      &read_unplanned_new_file, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  return std::move(*row);
}

}  // namespace velmora::core
