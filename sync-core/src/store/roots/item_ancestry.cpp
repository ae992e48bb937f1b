#include "store/roots/item_ancestry.h"

#include <optional>
#include <string>
#include <utility>

#include "model/item_state/identity.h"
#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

struct SettledAncestor {
  std::optional<std::string> parent_item_id;
  bool scope_root = false;
  bool settled = false;
};

sql::Result<SettledAncestor> settled_ancestor_of(const sql::Row& row) {
  SettledAncestor r;
  return sql::RowColumns(row)(r.parent_item_id)(r.scope_root)(r.settled).finish(std::move(r));
}

sql::Result<std::optional<std::string>> parent_of(const sql::Row& row) { return row.opt_text(0); }

StoreError load_failure(const sql::DatabaseError& e) { return store_db_failure(StoreOperation::load, e); }

bool no_row(const sql::DatabaseError& e) { return e.kind == sql::DatabaseErrorKind::query_returned_no_rows; }

}  // namespace

std::expected<bool, StoreError> check_item_ancestry_to_root(StateStore& store, const RootKey& root_key,
                                                            std::string_view scope_id, std::string_view item_id,
                                                            bool allow_latest_generation) {
  auto& conn = store.connection();
  auto first = conn.query_single_row(item_ancestry_sql::tree_parent_in_scope, {root_key.view(), scope_id, item_id},
                                     &parent_of);
  if (!first) return std::unexpected(load_failure(first.error()));
  std::optional<std::string> ancestor = std::move(*first);

  for (int examined = 0; examined < max_examined_ancestors; ++examined) {
    if (!ancestor) return false;
    auto step = conn.query_single_row(item_ancestry_sql::settled_ancestor, {root_key.view(), scope_id, *ancestor},
                                      &settled_ancestor_of);
    if (!step) {
      if (no_row(step.error())) return false;
      return std::unexpected(load_failure(step.error()));
    }
    if (!step->scope_root) {
      if (!step->settled) return false;
      ancestor = std::move(step->parent_item_id);
      continue;
    }
    if (step->settled) return true;
    // A scope root nothing has linked yet stands only when the root's own
    // folder identity is a valid folder key.
    auto identity = conn.query_single_row(
        item_ancestry_sql::unlinked_scope_root_identity,
        {root_key.view(), scope_id, *ancestor, std::int64_t{allow_latest_generation ? 1 : 0}},
        [](const sql::Row& row) { return row.opt_blob(0); });
    if (!identity) {
      if (no_row(identity.error())) return false;
      return std::unexpected(load_failure(identity.error()));
    }
    if (!*identity) return false;
    auto kind = check_platform_key(**identity);
    return kind && *kind == PlatformKeyKind::folder;
  }
  return false;
}

}  // namespace velmora::core
