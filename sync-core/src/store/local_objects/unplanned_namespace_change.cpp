#include "store/local_objects/unplanned_namespace_change.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/store_predicate.h"
#include "store/remote_tree/settled_file_update_echo.h"
#include "store/reservations/echo_local_object.h"

namespace velmora::core {

namespace {

constexpr std::string_view unplanned_change_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN local_objects AS object "
    "ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN local_observation_journal AS last ON last.root_key=object.root_key AND last.event_id=object.last_event_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND object.lifecycle='present' "
    "AND last.kind IN ('renamed','moved') AND last.before_placement IS NOT NULL "
    "AND last.planned_operation_id IS NULL)";

// The newest content echo of the object whose answer the object's base
// still records.
constexpr std::string_view base_content_echo_sql =
    "SELECT content.operation_id,content.expected_mutation_kind FROM mutation_echo_expectations AS echo "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN mutation_echo_expectations AS content ON content.root_key=object.root_key "
    "AND content.local_object_id=object.local_object_id "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=content.root_key "
    "AND receipt.operation_id=content.operation_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 "
    "AND content.expected_mutation_kind IN ('file_create','file_update') AND content.echo_state='echoed' "
    "AND receipt.state='reconciled' AND content.authoritative_echo_revision=object.base_remote_revision "
    "AND receipt.content_version=object.base_content_version ORDER BY content.sequence DESC LIMIT 1";

constexpr std::string_view still_present_sql =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo JOIN local_objects AS object "
    "ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "WHERE echo.root_key=?1 AND echo.operation_id=?2 AND object.lifecycle='present')";

struct ContentEcho {
  std::string operation_id;
  std::string kind;
};

sql::Result<ContentEcho> read_content_echo(const sql::Row& row) {
  ContentEcho r;
  return sql::RowColumns(row)(r.operation_id)(r.kind).finish(std::move(r));
}

std::expected<bool, StoreError> content_echo_proven(StateStore& store, const RootKey& root_key,
                                                    const ContentEcho& echo) {
  if (echo.kind == "file_create") return load_echo_local_object(store, root_key, echo.operation_id, std::nullopt);
  auto operation = OperationId::from(echo.operation_id);
  if (!operation) return false;
  auto facts = load_settled_file_update_echo(store, root_key, *operation, {});
  if (!facts) return std::unexpected(std::move(facts.error()));
  return facts->has_value();
}

}  // namespace

std::expected<bool, StoreError> unplanned_namespace_change_explained(StateStore& store, const RootKey& root_key,
                                                                     const OperationId& operation_id) {
  auto unplanned = ask_store_predicate(store, unplanned_change_sql, {root_key.view(), operation_id.view()});
  if (!unplanned) return unplanned;
  if (!*unplanned) return true;
  auto echo = sql::optional_row(
      store.connection().query_single_row(base_content_echo_sql, {root_key.view(), operation_id.view()},
                                          &read_content_echo, sql::Caching::uncached));
  if (!echo) return std::unexpected(store_db_failure(StoreOperation::load, echo.error()));
  if (!*echo) return false;
  auto proven = content_echo_proven(store, root_key, **echo);
  if (!proven || !*proven) return proven;
  auto other = OperationId::from((*echo)->operation_id);
  if (!other) return false;
  return ask_store_predicate(store, still_present_sql, {root_key.view(), other->view()});
}

}  // namespace velmora::core
