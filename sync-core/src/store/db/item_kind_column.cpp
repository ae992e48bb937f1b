#include "store/db/item_kind_column.h"

#include <string>

namespace velmora::core::sql {

Result<ItemKind> read_item_kind_column(const Row& row, int column) {
  auto text = row.text(column);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == "file") return ItemKind::file;
  if (*text == "folder") return ItemKind::folder;
  DatabaseError e;
  e.kind = DatabaseErrorKind::invalid_query;
  e.column = column;
  return std::unexpected(std::move(e));
}

}  // namespace velmora::core::sql
