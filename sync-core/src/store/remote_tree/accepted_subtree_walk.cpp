#include "store/remote_tree/accepted_subtree_walk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/remote_tree/remote_item_apply_blocking.h"

namespace velmora::core {
namespace {

inline constexpr std::int64_t walk_page_rows = 256;

// ?1 root, ?2 ?3 ?4 the last (position, stage, ordinal) seen or NULLs, ?5
// the page size.
constexpr std::string_view accepted_rows_page_sql =
    "SELECT header.position,row.stage_id,row.ordinal,row.item_id FROM subtree_stage_rows AS row"
    " JOIN subtree_stage_headers AS header ON header.root_key=row.root_key AND header.stage_id=row.stage_id"
    " WHERE row.root_key=?1 AND header.accepted=1"
    " AND (?2 IS NULL OR (header.position,row.stage_id,row.ordinal)>(?2,?3,?4))"
    " ORDER BY header.position,row.stage_id,row.ordinal LIMIT ?5";

struct StagedRow {
  std::int64_t position = 0;
  std::string stage_id;
  std::int64_t ordinal = 0;
  std::string item_id;
};

sql::Result<StagedRow> read_staged_row(const sql::Row& row) {
  StagedRow r;
  return sql::RowColumns(row)(r.position)(r.stage_id)(r.ordinal)(r.item_id).finish(std::move(r));
}

}  // namespace

std::expected<bool, StoreError> walk_accepted_subtree_rows(StateStore& store, const RootKey& root_key) {
  std::optional<StagedRow> last;
  for (;;) {
    auto page = store.connection().query_rows(
        accepted_rows_page_sql,
        {root_key.view(), last ? std::optional<std::int64_t>(last->position) : std::nullopt,
         last ? std::optional<std::string>(last->stage_id) : std::nullopt,
         last ? std::optional<std::int64_t>(last->ordinal) : std::nullopt, walk_page_rows},
        &read_staged_row);
    if (!page) return std::unexpected(store_db_failure(StoreOperation::load, page.error()));
    for (const StagedRow& row : *page) {
      auto blocked = remote_item_apply_is_blocked(store, root_key, row.item_id);
      if (!blocked) return std::unexpected(std::move(blocked.error()));
      if (!*blocked) return true;
    }
    if (page->size() < static_cast<std::size_t>(walk_page_rows)) return false;
    last = std::move(page->back());
  }
}

}  // namespace velmora::core
