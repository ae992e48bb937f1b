#include "store/roots/placeholder_link_reads.h"

#include <utility>
#include <vector>

namespace velmora::core {
namespace {

template <class T>
sql::Result<std::optional<T>> first_or_none(sql::Result<std::vector<T>> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<T>{};
  return std::optional<T>(std::move(rows->front()));
}

#define VELMORA_TRY_COLUMN(var, expr) \
  auto var = (expr);                  \
  if (!var) return std::unexpected(std::move(var.error()))

}  // namespace

constexpr std::string_view root_platform_sql =
    "SELECT platform,registration_tag,provider_registration_version FROM sync_root_platforms WHERE root_key=?1";

sql::Result<std::optional<RootPlatformRow>> read_root_platform(sql::Connection& conn, std::string_view root_key) {
  return first_or_none(conn.query_rows(root_platform_sql, {root_key}, [](const sql::Row& r) -> sql::Result<RootPlatformRow> {
    VELMORA_TRY_COLUMN(platform, r.text(0));
    VELMORA_TRY_COLUMN(tag, r.blob(1));
    VELMORA_TRY_COLUMN(version, r.i64(2));
    return RootPlatformRow{std::move(*platform), std::move(*tag), *version};
  }));
}

constexpr std::string_view link_and_runtime_state_sql =
    "SELECT l.link_token,l.identity_generation,l.link_state,s.applied_revision,s.pending_revision,"
    "s.platform_identity_generation,s.remote_lifecycle,s.placeholder_presence,s.local_mutation_state "
    "FROM platform_item_links l JOIN item_runtime_states s "
    "ON s.root_key=l.root_key AND s.item_id=l.item_id AND s.scope_id=l.scope_id "
    "WHERE l.root_key=?1 AND l.item_id=?2 AND l.scope_id=?3";

sql::Result<std::optional<LinkAndRuntimeStateRow>> read_link_and_runtime_state(sql::Connection& conn,
                                                                               std::string_view root_key,
                                                                               std::string_view item_id,
                                                                               std::string_view scope_id) {
  return first_or_none(conn.query_rows(
      link_and_runtime_state_sql, {root_key, item_id, scope_id}, [](const sql::Row& r) -> sql::Result<LinkAndRuntimeStateRow> {
        VELMORA_TRY_COLUMN(token, r.blob(0));
        VELMORA_TRY_COLUMN(generation, r.i64(1));
        VELMORA_TRY_COLUMN(link_state, r.text(2));
        VELMORA_TRY_COLUMN(applied, r.i64(3));
        VELMORA_TRY_COLUMN(pending, r.opt_i64(4));
        VELMORA_TRY_COLUMN(state_generation, r.opt_i64(5));
        VELMORA_TRY_COLUMN(lifecycle, r.text(6));
        VELMORA_TRY_COLUMN(presence, r.text(7));
        VELMORA_TRY_COLUMN(mutation, r.text(8));
        return LinkAndRuntimeStateRow{std::move(*token),     *generation,           std::move(*link_state),
                                      *applied,              *pending,              *state_generation,
                                      std::move(*lifecycle), std::move(*presence),  std::move(*mutation)};
      }));
}

#undef VELMORA_TRY_COLUMN

}  // namespace velmora::core
