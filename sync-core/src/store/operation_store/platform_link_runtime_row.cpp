#include "store/operation_store/platform_link_runtime_row.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view platform_link_runtime_sql =
    "SELECT link.identity_generation,state.platform_identity_generation,state.applied_revision,"
    "state.pending_revision,state.pending_remote_action,link.link_state,state.placeholder_presence "
    "FROM platform_item_links AS link JOIN item_runtime_states AS state ON state.root_key=link.root_key "
    "AND state.item_id=link.item_id AND state.scope_id=link.scope_id WHERE link.root_key=?1 AND link.item_id=?2";

sql::Result<PlatformLinkRuntimeRow> read_platform_link_runtime(const sql::Row& row) {
  PlatformLinkRuntimeRow r;
  return sql::RowColumns(row)(r.link_identity_generation)(r.platform_identity_generation)(r.applied_revision)(
             r.pending_revision)(r.pending_remote_action)(r.link_state)(r.placeholder_presence)
      .finish(std::move(r));
}

}  // namespace

sql::Result<std::optional<PlatformLinkRuntimeRow>> load_platform_link_runtime_row(sql::Connection& conn,
                                                                                  const RootKey& root_key,
                                                                                  std::string_view item_id) {
  return sql::optional_row(conn.query_single_row(platform_link_runtime_sql, {root_key.view(), item_id},
                                                 read_platform_link_runtime, sql::Caching::uncached));
}

}  // namespace velmora::core
