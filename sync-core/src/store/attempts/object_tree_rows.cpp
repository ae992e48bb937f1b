#include "store/attempts/object_tree_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view authority_generation_summary_sql =
    "SELECT COUNT(*),COALESCE(MAX(authority_generation),0) FROM root_authority_generations WHERE root_key=?1";
constexpr std::string_view local_object_base_sql =
    "SELECT kind,platform_identity_generation,linked_item_id,linked_scope_id,base_remote_revision,"
    "base_content_version,base_fingerprint FROM local_objects WHERE root_key=?1 AND local_object_id=?2";
constexpr std::string_view tree_parent_triple_sql =
    "SELECT revision,tombstone,parent_item_id FROM sync_tree_items WHERE root_key=?1 AND item_id=?2 AND scope_id=?3";

constexpr std::string_view object_snapshot_identity_sql =
    "SELECT object.platform_key,CASE WHEN ?4='file' THEN snapshot.observed_usn ELSE object.observed_usn END,"
    "CASE WHEN ?4='file' THEN snapshot.size ELSE object.current_size END FROM local_objects AS object "
    "LEFT JOIN stable_content_snapshots AS snapshot ON snapshot.root_key=object.root_key "
    "AND snapshot.local_object_id=object.local_object_id AND snapshot.sequence=?3 AND snapshot.snapshot_state='stable' "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND (?4='folder' OR snapshot.local_object_id IS NOT NULL)";
constexpr std::string_view scoped_live_tree_item_sql =
    "SELECT scope_id,parent_item_id,name,revision,size,content_hash FROM sync_tree_items WHERE root_key=?1 "
    "AND item_id=?2 AND tombstone=0";
constexpr std::string_view tree_item_placement_facts_sql =
    "SELECT tree.name,tree.kind,tree.size,tree.modified_unix_ms,root_authority.root_tag,scope.virtual_path,"
    "EXISTS(SELECT 1 FROM scope_root_identities AS scope_root WHERE scope_root.root_key=tree.root_key "
    "AND scope_root.scope_id=tree.scope_id AND scope_root.item_id=tree.parent_item_id),"
    "parent_link.platform_local_identity,parent_link.link_state,parent_link.link_token,"
    "parent_link.identity_generation,link.link_token,link.identity_generation,link.link_state,tree.revision "
    "FROM sync_tree_items AS tree JOIN sync_scopes AS scope ON scope.root_key=tree.root_key "
    "AND scope.scope_id=tree.scope_id "
    "JOIN root_authority_generations AS root_authority ON root_authority.root_key=tree.root_key "
    "AND root_authority.authority_generation=?5 "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "AND link.scope_id=tree.scope_id "
    "LEFT JOIN platform_item_links AS parent_link ON parent_link.root_key=tree.root_key "
    "AND parent_link.item_id=tree.parent_item_id AND parent_link.scope_id=tree.scope_id "
    "WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.scope_id=?3 AND tree.parent_item_id=?4 AND tree.tombstone=0";

// ?1 root, ?2 platform key, ?3 creation evidence, ?4 modified time, ?5 size,
// ?6 journal id, ?7 USN, ?8 stable parent key, ?9 its creation time, ?10 its
// kind.
constexpr std::string_view observation_match_sql =
    "SELECT object.platform_identity_generation,object.local_change_sequence FROM local_objects AS object "
    "JOIN local_observation_journal AS journal ON journal.root_key=object.root_key "
    "AND journal.local_object_id=object.local_object_id AND journal.sequence=object.local_change_sequence "
    "WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3 "
    "AND object.current_modified_100ns=?4 AND object.current_size=?5 AND object.journal_id IS ?6 "
    "AND object.observed_usn IS ?7 AND object.kind='file' AND object.lifecycle='present' "
    "AND object.dirty_state IN ('dirty','awaiting_remote_echo') "
    "AND journal.observed_platform_key=?2 AND journal.observed_generation=object.platform_identity_generation "
    "AND journal.observed_creation_evidence=?3 AND journal.observed_modified_100ns=?4 AND journal.observed_size=?5 "
    "AND journal.observed_journal_id IS ?6 AND journal.observed_usn IS ?7 "
    "AND json_extract(object.current_placement,'$.stable_parent.platform_key')=lower(hex(?8)) "
    "AND json_extract(object.current_placement,'$.stable_parent.creation_100ns')=?9 "
    "AND json_extract(object.current_placement,'$.stable_parent.kind')=?10 "
    "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS later WHERE later.root_key=object.root_key "
    "AND later.local_object_id=object.local_object_id AND later.sequence>object.local_change_sequence)";

// ?1 root, ?2 object, ?3 its journal sequence, ?4 its platform key, ?5 a
// placement, ?6 an authority generation or NULL, ?7 its identity generation.
constexpr std::string_view relocation_proposal_sql =
    "SELECT proposal.proposal_id,proposal.destination_placement,proposal.proposal_kind "
    "FROM preoperation_proposals AS proposal "
    "JOIN local_observation_journal AS journal ON journal.root_key=proposal.root_key "
    "AND journal.event_id=proposal.event_id "
    "JOIN local_objects AS object ON object.root_key=proposal.root_key "
    "AND object.local_object_id=proposal.local_object_id "
    "WHERE proposal.root_key=?1 AND proposal.local_object_id=?2 AND proposal.sequence=?3 "
    "AND proposal.proposal_kind IN ('rename','move') AND proposal.decision_state='accepted' "
    "AND proposal.completion_state='pending' AND proposal.operation_id IS NULL "
    "AND proposal.sealed_upload_operation_id IS NULL "
    "AND journal.local_object_id=proposal.local_object_id AND journal.sequence=proposal.sequence "
    "AND journal.source='cfapi' AND journal.kind=CASE proposal.proposal_kind WHEN 'rename' THEN 'renamed' "
    "ELSE 'moved' END AND journal.status='pending' AND journal.planned_operation_id IS NULL "
    "AND journal.suppression_key IS NULL AND journal.suppression_operation_id IS NULL "
    "AND journal.observed_platform_key=object.platform_key "
    "AND journal.observed_generation=object.platform_identity_generation "
    "AND journal.observed_creation_evidence=object.creation_evidence "
    "AND journal.observed_journal_id IS object.journal_id AND journal.observed_usn IS object.observed_usn "
    "AND journal.before_placement=proposal.source_placement "
    "AND journal.after_placement=proposal.destination_placement "
    "AND proposal.source_placement=object.current_placement "
    "AND object.platform_key=?4 AND object.platform_identity_generation=?7 "
    "AND (object.current_placement=?5 OR proposal.destination_placement=?5) "
    "AND ((proposal.proposal_kind='rename' AND ?6 IS NULL) OR ?6=(SELECT active_authority_generation "
    "FROM root_authority_state WHERE root_key=?1))";

}  // namespace

sql::Result<AuthorityGenerationSummary> map_authority_generation_summary(const sql::Row& row) {
  AuthorityGenerationSummary r;
  return sql::RowColumns(row)(r.generation_count)(r.max_generation).finish(std::move(r));
}

sql::Result<AuthorityGenerationSummary> read_authority_generation_summary(sql::Connection& conn,
                                                                          std::string_view root_key) {
  return conn.query_single_row(authority_generation_summary_sql, {root_key}, map_authority_generation_summary);
}

sql::Result<LocalObjectBaseRow> map_local_object_base_row(const sql::Row& row) {
  LocalObjectBaseRow r;
  return sql::RowColumns(row)(r.kind)(r.platform_identity_generation)(r.linked_item_id)(r.linked_scope_id)(
             r.base_remote_revision)(r.base_content_version)(r.base_fingerprint)
      .finish(std::move(r));
}

sql::Result<LocalObjectBaseRow> read_local_object_base_row(sql::Connection& conn, std::string_view root_key,
                                                           std::span<const std::uint8_t> local_object_id) {
  return conn.query_single_row(local_object_base_sql, {root_key, local_object_id}, map_local_object_base_row,
                               sql::Caching::uncached);
}

sql::Result<TreeParentTriple> map_tree_parent_triple(const sql::Row& row) {
  TreeParentTriple r;
  return sql::RowColumns(row)(r.revision)(r.tombstone)(r.parent_item_id).finish(std::move(r));
}

sql::Result<TreeParentTriple> read_tree_parent_triple(sql::Connection& conn, std::string_view root_key,
                                                      std::string_view item_id, std::string_view scope_id) {
  return conn.query_single_row(tree_parent_triple_sql, {root_key, item_id, scope_id}, map_tree_parent_triple,
                               sql::Caching::uncached);
}

sql::Result<ObjectSnapshotIdentityRow> map_object_snapshot_identity_row(const sql::Row& row) {
  ObjectSnapshotIdentityRow r;
  return sql::RowColumns(row)(r.platform_key)(r.observed_usn)(r.size).finish(std::move(r));
}

sql::Result<ObjectSnapshotIdentityRow> read_object_snapshot_identity_row(sql::Connection& conn,
                                                                         std::string_view root_key,
                                                                         std::span<const std::uint8_t> local_object_id,
                                                                         std::int64_t sequence,
                                                                         std::string_view object_kind) {
  return conn.query_single_row(object_snapshot_identity_sql, {root_key, local_object_id, sequence, object_kind},
                               map_object_snapshot_identity_row, sql::Caching::uncached);
}

sql::Result<ScopedLiveTreeItemRow> map_scoped_live_tree_item_row(const sql::Row& row) {
  ScopedLiveTreeItemRow r;
  return sql::RowColumns(row)(r.scope_id)(r.parent_item_id)(r.name)(r.revision)(r.size)(r.content_hash)
      .finish(std::move(r));
}

sql::Result<ScopedLiveTreeItemRow> read_scoped_live_tree_item_row(sql::Connection& conn, std::string_view root_key,
                                                     std::string_view item_id) {
  return conn.query_single_row(scoped_live_tree_item_sql, {root_key, item_id}, map_scoped_live_tree_item_row,
                               sql::Caching::uncached);
}

sql::Result<TreeItemPlacementFactsRow> map_tree_item_placement_facts_row(const sql::Row& row) {
  TreeItemPlacementFactsRow r;
  return sql::RowColumns(row)(r.name)(r.kind)(r.size)(r.modified_unix_ms)(r.root_tag)(r.virtual_path)(
             r.parent_is_scope_root)(r.parent_platform_local_identity)(r.parent_link_state)(r.parent_link_token)(
             r.parent_identity_generation)(r.link_token)(r.link_identity_generation)(r.link_state)(r.revision)
      .finish(std::move(r));
}

sql::Result<TreeItemPlacementFactsRow> read_tree_item_placement_facts_row(sql::Connection& conn,
                                                                          const TreeItemPlacementKey& key) {
  return conn.query_single_row(tree_item_placement_facts_sql,
                               {key.root_key, key.item_id, key.scope_id, key.parent_item_id, key.authority_generation},
                               map_tree_item_placement_facts_row, sql::Caching::uncached);
}

sql::Result<ObservationMatchPair> map_observation_match_pair(const sql::Row& row) {
  ObservationMatchPair r;
  return sql::RowColumns(row)(r.platform_identity_generation)(r.local_change_sequence).finish(std::move(r));
}

sql::Result<ObservationMatchPair> read_observation_match_pair(sql::Connection& conn, std::string_view root_key,
                                                              const ObservedFileFacts& f) {
  const sql::Param journal_id = f.journal_id ? sql::Param(*f.journal_id) : sql::Param(sql::null);
  return conn.query_single_row(observation_match_sql,
                               {root_key, f.platform_key, f.creation_evidence, f.modified_100ns, f.size, journal_id,
                                f.observed_usn, f.stable_parent_key, f.stable_parent_creation_100ns,
                                f.stable_parent_kind},
                               map_observation_match_pair, sql::Caching::uncached);
}

sql::Result<RelocationProposalRow> map_relocation_proposal_row(const sql::Row& row) {
  RelocationProposalRow r;
  return sql::RowColumns(row)(r.proposal_id)(r.destination_placement)(r.proposal_kind).finish(std::move(r));
}

sql::Result<RelocationProposalRow> read_relocation_proposal_row(sql::Connection& conn, std::string_view root_key,
                                                                const RelocationProposalQuery& q) {
  return conn.query_single_row(relocation_proposal_sql,
                               {root_key, q.local_object_id, q.sequence, q.platform_key, q.placement,
                                q.authority_generation, q.platform_identity_generation},
                               map_relocation_proposal_row, sql::Caching::uncached);
}

}  // namespace velmora::core
