#include "store/local_conflict_store/source_facts_row.h"

#include <string>
#include <utility>

#include "store/local_conflict_store/local_only_preservation_clause.h"
#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 object, ?3 platform key, ?4 identity generation, ?5 sequence,
// ?6 authority generation, ?7 size, ?8 MD5. The volume serial number sits in
// bytes 9 to 16 of a platform key and of the root directory's identity.
constexpr std::string_view source_facts_head =
    "SELECT source.creation_evidence,source.modified_100ns,source.size,"
    "source.journal_id,source.usn,source.placement FROM local_conflict_sources source"
    " JOIN conflict_records family USING(root_key,conflict_id)"
    " JOIN conflict_generations generation USING(root_key,conflict_id,generation)"
    " JOIN operation_tasks task ON task.root_key=source.root_key AND task.operation_id=generation.upload_operation_id"
    " JOIN local_objects object USING(root_key,local_object_id)"
    " JOIN local_observation_journal journal ON journal.root_key=source.root_key"
    " AND journal.local_object_id=source.local_object_id AND journal.sequence=source.sequence"
    " JOIN root_authority_state authority ON authority.root_key=source.root_key"
    " AND authority.active_authority_generation=source.authority_generation"
    " JOIN root_authority_generations active ON active.root_key=source.root_key"
    " AND active.authority_generation=source.authority_generation"
    " WHERE source.root_key=?1 AND source.local_object_id=?2 AND source.platform_key=?3"
    " AND source.identity_generation=?4 AND source.sequence=?5 AND source.authority_generation=?6"
    " AND source.generation=family.active_tail_generation"
    " AND source.phase IN ('awaiting_source','source_sealed','blocked','copy_durable')"
    " AND family.conflict_state<>'resolved'"
    " AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.platform_key=source.platform_key"
    " AND object.creation_evidence=source.creation_evidence"
    " AND object.platform_identity_generation=source.identity_generation"
    " AND object.local_change_sequence=source.sequence AND object.observed_usn=source.usn"
    " AND object.journal_id=source.journal_id AND object.current_size=source.size"
    " AND object.current_modified_100ns=source.modified_100ns AND object.current_placement=source.placement"
    " AND object.last_event_id=journal.event_id AND journal.observed_platform_key=source.platform_key"
    " AND journal.observed_generation=source.identity_generation"
    " AND journal.observed_creation_evidence=source.creation_evidence"
    " AND journal.observed_usn=source.usn AND journal.observed_journal_id=source.journal_id"
    " AND journal.observed_size=source.size AND journal.observed_modified_100ns=source.modified_100ns"
    " AND journal.after_placement=source.placement"
    " AND journal.status='pending' AND journal.planned_operation_id IS NULL"
    " AND journal.suppression_operation_id IS NULL"
    " AND source.size=?7 AND (source.md5 IS NULL OR source.md5=?8)"
    " AND substr(source.platform_key,9,8)=substr(active.root_directory_identity,9,8) AND";

sql::Result<LocalConflictSourceFactsRow> read_source_facts(const sql::Row& row) {
  LocalConflictSourceFactsRow r;
  return sql::RowColumns(row)(r.creation_evidence)(r.modified_100ns)(r.size)(r.journal_id)(r.usn)(r.placement)
      .finish(std::move(r));
}

}  // namespace

sql::Result<std::optional<LocalConflictSourceFactsRow>> load_local_conflict_source_facts_row(
    sql::Connection& conn, const RootKey& root_key, const LocalConflictSourceKey& key) {
  static const std::string statement = [] {
    std::string text(source_facts_head);
    text.append(saved_copy_upload_condition_sql());
    return text;
  }();
  auto row = conn.query_single_row(statement,
                                   {root_key.view(), sql::blob(key.local_object_id.view()),
                                    sql::blob(key.platform_key.view()), key.identity_generation, key.sequence,
                                    key.authority_generation, key.size, sql::blob(key.md5)},
                                   read_source_facts, sql::Caching::uncached);
  if (!row) {
    if (row.error().is_no_rows()) return std::optional<LocalConflictSourceFactsRow>();
    return std::unexpected(std::move(row.error()));
  }
  return std::optional<LocalConflictSourceFactsRow>(std::move(*row));
}

}  // namespace velmora::core
