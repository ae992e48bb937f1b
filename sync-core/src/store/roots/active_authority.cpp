#include "store/roots/active_authority.h"

namespace velmora::core {
namespace {

constexpr std::string_view active_authority_sql =
    "SELECT active_authority_generation FROM root_authority_state WHERE root_key=?1";

}  // namespace

sql::Result<std::optional<std::int64_t>> read_active_authority_generation(sql::Connection& conn,
                                                                          std::string_view root_key) {
  return conn.query_single_row(active_authority_sql, {root_key}, [](const sql::Row& row) { return row.opt_i64(0); });
}

}  // namespace velmora::core
