#include "store/roots/post_create_bind_facts.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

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

sql::Result<EchoedFileCreate> map_echoed_file_create(const sql::Row& row) {
  EchoedFileCreate e;
  return sql::RowColumns(row)(e.expected_fingerprint)(e.expected_size)(e.authority_generation).finish(std::move(e));
}

}  // namespace

sql::Result<PostCreateBindFacts> read_post_create_bind_facts(StateStore& store, const RootKey& root_key,
                                                             const LocalObjectId& local_object_id,
                                                             std::string_view item_id) {
  return store.connection().query_single_row(linked_object_fact_sql::load_linked_object_with_item_facts,
                                             {root_key.view(), local_object_id.bytes(), item_id},
                                             &read_linked_object_with_item_facts, sql::Caching::uncached);
}

sql::Result<EchoedFileCreate> read_echoed_file_create(StateStore& store, const RootKey& root_key,
                                                      std::string_view operation_id) {
  return store.connection().query_single_row(echoed_file_create_sql, {root_key.view(), operation_id},
                                             map_echoed_file_create, sql::Caching::uncached);
}

}  // namespace velmora::core
