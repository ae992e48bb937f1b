#include "store/roots/post_create_bind_facts.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view bind_facts_sql =
    "SELECT object.current_placement,object.creation_evidence,object.current_modified_100ns,object.current_size,"
    "object.journal_id,object.observed_usn,object.kind,object.platform_identity_generation,object.lifecycle,"
    "object.dirty_state,object.local_change_sequence,object.platform_key,tree.revision,tree.scope_id,tree.name,"
    "link.identity_generation,link.link_state,state.applied_revision,state.placeholder_presence,"
    "state.local_mutation_state,tree.modified_unix_ms "
    "FROM local_objects AS object "
    "JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id "
    "AND tree.scope_id=object.linked_scope_id AND tree.tombstone=0 "
    "JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=tree.item_id "
    "AND link.scope_id=tree.scope_id "
    "JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=tree.item_id "
    "AND state.scope_id=tree.scope_id "
    "WHERE object.root_key=?1 AND object.local_object_id=?2 AND object.linked_item_id=?3";

// The latest attempt is the hand-off's mutation's when the create was
// handed off, else the echo's own operation's.
constexpr std::string_view echoed_file_create_sql =
    "SELECT echo.expected_fingerprint,echo.expected_size,echo.authority_generation "
    "FROM mutation_echo_expectations AS echo "
    "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
    "AND authority.active_authority_generation=echo.authority_generation "
    "JOIN operation_attempts AS attempt ON attempt.root_key=echo.root_key "
    "AND attempt.operation_id=COALESCE((SELECT handoff.mutation_operation_id FROM mutation_echo_handoffs AS handoff "
    "WHERE handoff.root_key=echo.root_key AND handoff.source_operation_id=echo.operation_id),echo.operation_id) "
    "AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=attempt.root_key AND latest.operation_id=attempt.operation_id) "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND echo.expected_mutation_kind='file_create' "
    "AND echo.echo_state='echoed' AND echo.expected_fingerprint IS NOT NULL AND echo.expected_size IS NOT NULL "
    "AND attempt.state='succeeded' AND attempt.attempt_number>0 AND attempt.lease_generation>0";

sql::Result<PostCreateBindFacts> map_bind_facts(const sql::Row& row) {
  PostCreateBindFacts f;
  sql::RowColumns columns(row);
  columns(f.current_placement)(f.creation_evidence)(f.current_modified_100ns)(f.current_size)(f.journal_id)(
      f.observed_usn)(f.kind)(f.platform_identity_generation)(f.lifecycle)(f.dirty_state)(f.local_change_sequence);
  columns(f.platform_key)(f.tree_revision)(f.scope_id)(f.name)(f.link_identity_generation)(f.link_state)(
      f.applied_revision)(f.placeholder_presence)(f.local_mutation_state)(f.tree_modified_unix_ms);
  return columns.finish(std::move(f));
}

sql::Result<EchoedFileCreate> map_echoed_file_create(const sql::Row& row) {
  EchoedFileCreate e;
  return sql::RowColumns(row)(e.expected_fingerprint)(e.expected_size)(e.authority_generation).finish(std::move(e));
}

}  // namespace

sql::Result<PostCreateBindFacts> read_post_create_bind_facts(StateStore& store, const RootKey& root_key,
                                                             const LocalObjectId& local_object_id,
                                                             std::string_view item_id) {
  return store.connection().query_single_row(bind_facts_sql, {root_key.view(), local_object_id.bytes(), item_id},
                                             map_bind_facts, sql::Caching::uncached);
}

sql::Result<EchoedFileCreate> read_echoed_file_create(StateStore& store, const RootKey& root_key,
                                                      std::string_view operation_id) {
  return store.connection().query_single_row(echoed_file_create_sql, {root_key.view(), operation_id},
                                             map_echoed_file_create, sql::Caching::uncached);
}

}  // namespace velmora::core
