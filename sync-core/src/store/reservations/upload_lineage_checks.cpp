#include "store/reservations/upload_lineage_checks.h"

#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/local_objects/upload_lineage.h"

namespace velmora::core {

namespace {

constexpr std::string_view echo_object_sql =
    "SELECT local_object_id FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";

}  // namespace

std::expected<bool, StoreError> is_current_upload_of_dirty_object(sql::Connection& conn, const RootKey& root_key,
                                                                  const OperationId& operation_id) {
  auto object = sql::optional_row(conn.query_single_row(echo_object_sql, {root_key.view(), operation_id.view()},
                                                        [](const sql::Row& r) { return r.blob(0); },
                                                        sql::Caching::uncached));
  if (!object) return std::unexpected(store_db_failure(StoreOperation::load, object.error()));
  if (!*object) return false;
  auto id = LocalObjectId::from_bytes(**object);
  if (!id) return false;
  auto current = find_content_observation_upload(conn, root_key.view(), *id, std::nullopt, {});
  if (!current) return std::unexpected(std::move(current.error()));
  return *current && **current == operation_id.view();
}

std::expected<bool, StoreError> resolve_superseded_bind_endpoint(sql::Connection&, const RootKey&,
                                                                 const OperationId&) {
  return false;
}

}  // namespace velmora::core
