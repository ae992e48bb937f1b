#include "store/item_runtime/content_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr std::string_view runtime_content_sql =
    "SELECT content_version,content_bound_revision,content_fingerprint,content_presence FROM item_runtime_states "
    "WHERE root_key=?1 AND item_id=?2";

// Both range statements select the columns in the order resident_range_of
// reads them.
constexpr std::string_view resident_ranges_sql =
    "SELECT content_revision,range_start,range_end_exclusive,committed,checkpoint_revision FROM resident_ranges "
    "WHERE root_key=?1 AND item_id=?2 ORDER BY range_start,range_end_exclusive LIMIT ?3";

constexpr std::string_view committed_resident_ranges_sql =
    "SELECT content_revision,range_start,range_end_exclusive,committed,checkpoint_revision FROM resident_ranges "
    "WHERE root_key=?1 AND item_id=?2 AND content_revision=?3 AND committed=1 "
    "ORDER BY range_start,range_end_exclusive";

sql::Result<RuntimeContentRow> runtime_content_of(const sql::Row& row) {
  RuntimeContentRow c;
  sql::RowColumns columns(row);
  columns(c.version)(c.bound_revision)(c.fingerprint).word(c.presence, content_presence_from_word);
  return columns.finish(std::move(c));
}

sql::Result<ResidentRangeRow> resident_range_of(const sql::Row& row) {
  ResidentRangeRow r;
  sql::RowColumns columns(row);
  columns(r.content_revision)(r.range_start)(r.range_end_exclusive)(r.committed)(r.checkpoint_revision);
  return columns.finish(r);
}

}  // namespace

sql::Result<RuntimeContentRow> read_runtime_content(sql::Connection& conn, const RootKey& root_key,
                                                    std::string_view item_id) {
  return conn.query_single_row(runtime_content_sql, {root_key.view(), item_id}, runtime_content_of);
}

sql::Result<std::vector<ResidentRangeRow>> read_resident_ranges(sql::Connection& conn, const RootKey& root_key,
                                                               std::string_view item_id, std::int64_t limit) {
  return conn.query_rows(resident_ranges_sql, {root_key.view(), item_id, limit}, resident_range_of);
}

sql::Result<std::vector<ResidentRangeRow>> read_committed_resident_ranges(sql::Connection& conn,
                                                                         const RootKey& root_key,
                                                                         std::string_view item_id,
                                                                         std::int64_t content_revision) {
  return conn.query_rows(committed_resident_ranges_sql, {root_key.view(), item_id, content_revision},
                         resident_range_of);
}

}  // namespace velmora::core
