#include "store/roots/observation_order.h"

#include "store/db/store_transaction.h"

namespace velmora::core {

namespace {

constexpr std::string_view advance_order_sql =
    "UPDATE sync_roots SET next_local_observation_order=next_local_observation_order+1 WHERE root_key=?1";
constexpr std::string_view event_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM local_observation_journal WHERE root_key=?1 AND event_id=?2)";

// Row numbers count from the newest prunable entry, so an entry numbered
// above 4096 has at least 4096 newer prunable ones (orders are unique per
// root).
constexpr std::string_view prune_sql =
    "DELETE FROM local_observation_journal WHERE rowid IN ("
    "WITH prunable AS (SELECT entry.rowid AS id,entry.durable_order AS durable_order,"
    " row_number() OVER (ORDER BY entry.durable_order DESC) AS newer"
    " FROM local_observation_journal AS entry WHERE entry.root_key=?1 AND entry.status='settled'"
    " AND entry.planned_operation_id IS NULL AND entry.suppression_operation_id IS NULL"
    " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS proposal WHERE proposal.root_key=entry.root_key"
    " AND proposal.event_id=entry.event_id)"
    " AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=entry.root_key"
    " AND snapshot.local_object_id=entry.local_object_id AND snapshot.sequence=entry.sequence)"
    " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=entry.root_key"
    " AND echo.local_object_id=entry.local_object_id AND echo.sequence=entry.sequence))"
    " SELECT id FROM prunable WHERE newer>?2 ORDER BY durable_order LIMIT ?3)";

}  // namespace

std::string_view metadata_commit_sql(MetadataCommitStatement statement) {
  switch (statement) {
    case MetadataCommitStatement::suppress_pending_metadata_entries:
      return "UPDATE local_observation_journal SET status='suppressed' WHERE root_key=?1 AND local_object_id=?2"
             " AND status='pending' AND kind='metadata_modified' AND planned_operation_id IS NULL"
             " AND suppression_operation_id IS NULL";
    case MetadataCommitStatement::settle_object_metadata:
      return "UPDATE local_objects SET dirty_state='clean',observed_usn=?3,current_size=?4,current_modified_100ns=?5"
             " WHERE root_key=?1 AND local_object_id=?2 AND observed_usn=?6";
    case MetadataCommitStatement::revalidate_link_usn:
      return "UPDATE platform_item_links SET last_validated_usn=?4 WHERE root_key=?1 AND item_id=?2 AND scope_id=?3"
             " AND last_validated_usn=?5 AND platform_local_identity=?6 AND identity_generation=?7"
             " AND link_state='present'";
    case MetadataCommitStatement::insert_metadata_entry:
      return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
             "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
             "observed_size,observed_modified_100ns,after_placement,status,observed_unix_ms,durable_order,"
             "replay_facts_digest) VALUES (?1,?2,?3,?4,?5,'metadata_modified',?6,?7,?8,?9,?10,?11,?12,?13,'pending',"
             "0,?14,?15)";
    case MetadataCommitStatement::mark_object_dirty:
      return "UPDATE local_objects SET dirty_state='dirty',local_change_sequence=local_change_sequence+1,"
             "last_event_id=?3,last_order=?4,observed_usn=?5,current_size=?6,current_modified_100ns=?7"
             " WHERE root_key=?1 AND local_object_id=?2";
  }
  return {};
}

sql::Result<std::int64_t> advance_next_local_observation_order(sql::Connection& conn, const RootKey& root_key) {
  return conn.execute(advance_order_sql, {root_key.view()});
}

sql::Result<bool> journal_event_exists(sql::Connection& conn, const RootKey& root_key, std::string_view event_id) {
  auto exists = conn.query_i64(event_exists_sql, {root_key.view(), event_id});
  if (!exists) return std::unexpected(exists.error());
  return *exists != 0;
}

sql::Result<std::int64_t> execute_statement_with_parameters(sql::Connection& conn, MetadataCommitStatement statement,
                                                            sql::Params params) {
  return conn.execute(metadata_commit_sql(statement), params);
}

std::expected<std::int64_t, StoreError> prune_settled_observation_journal(StateStore& store,
                                                                          const RootKey& root_key) {
  return in_transaction(store, sql::TransactionBehavior::immediate, [&]() -> std::expected<std::int64_t, StoreError> {
    auto deleted = store.connection().execute(
        prune_sql, {root_key.view(), kept_prunable_journal_entries, journal_prune_batch});
    if (!deleted) return std::unexpected(StoreError::db(StoreOperation::write, StoreErrorKind::sqlite,
                                                        deleted.error().sqlite_code()));
    return *deleted;
  });
}

std::expected<std::vector<ReplacementBindObligation>, StoreError> list_open_replacement_bind_obligations(
    StateStore& store, const RootKey& root_key, const std::optional<std::string>& after_item_id,
    std::size_t page_size) {
  return read_replacement_bind_obligation(store, root_key, after_item_id, std::nullopt, page_size);
}

}  // namespace velmora::core
