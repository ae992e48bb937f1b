#pragma once

// The one column the row readers decode themselves: an item kind, "file" or
// "folder" exactly as stored. Any other word, letter case included, is an
// invalid query rather than an unreadable value, since no stored row can
// hold it.

#include "model/operation/stored_forms.h"
#include "store/db/sql.h"

namespace velmora::core::sql {

Result<ItemKind> read_item_kind_column(const Row& row, int column);

}  // namespace velmora::core::sql
