#include "store/observed_delete_store/deletion_coverage.h"

#include <string_view>

#include "store/db/statement_outcome.h"

namespace velmora::core {

namespace {

// A member names its child by embedding the child's facts document; that
// text is the only link between the two rows.
constexpr std::string_view covered_by_parent_sql =
    "SELECT EXISTS(SELECT 1 FROM observed_local_deletes AS child"
    " JOIN observed_local_delete_members AS member ON member.root_key=child.root_key"
    " AND json_extract(member.facts_json,'$.local')=child.facts_json"
    " JOIN observed_local_deletes AS parent ON parent.root_key=member.root_key"
    " AND parent.local_object_id=member.parent_object_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=parent.root_key"
    " AND echo.operation_id=parent.source_operation_id"
    " WHERE child.root_key=?1 AND child.local_object_id=?2 AND child.sequence=?3 AND child.phase='echoed'"
    " AND parent.phase='echoed' AND echo.expected_mutation_kind='delete' AND echo.echo_state='echoed'"
    " AND echo.authoritative_echo_revision>echo.expected_revision)";

}  // namespace

std::expected<bool, StoreError> observed_delete_covered_by_parent(sql::Connection& conn, const RootKey& root_key,
                                                                  const LocalObjectId& local_object_id,
                                                                  std::int64_t sequence) {
  auto found = migration_row_result(conn.query_i64(
      covered_by_parent_sql, {root_key.view(), local_object_id.bytes(), sequence}, sql::Caching::uncached));
  if (!found) return std::unexpected(std::move(found.error()));
  return *found != 0;
}

std::expected<std::optional<std::string>, StoreError> load_proven_directory_delete_member(sql::Connection&,
                                                                                          const RootKey&,
                                                                                          const LocalObjectId&,
                                                                                          std::int64_t) {
  return std::nullopt;
}

}  // namespace velmora::core
