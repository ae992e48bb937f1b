#include "store/local_conflict_store/local_conflict_family_open.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "store/local_conflict_retirement/business_children.h"
#include "store/local_conflict_store/local_conflict_family.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

struct FamilyState {
  std::string conflict_state;
  std::optional<std::int64_t> tail_generation;
};

sql::Result<FamilyState> read_family_state(const sql::Row& row) {
  FamilyState f;
  return sql::RowColumns(row)(f.conflict_state)(f.tail_generation).finish(std::move(f));
}

}  // namespace

std::expected<bool, StoreError> local_conflict_family_is_open(StateStore& store, const RootKey& root_key,
                                                              std::string_view conflict_id) {
  auto local = is_local_conflict_family(store, root_key, conflict_id);
  if (!local) return std::unexpected(std::move(local.error()));
  if (!*local) return false;

  auto family = sql::optional_row(store.connection().query_single_row(
      local_conflict_open_sql::family_state, {root_key.view(), conflict_id}, &read_family_state,
      sql::Caching::uncached));
  if (!family) return std::unexpected(store_row_failure(StoreOperation::load, family.error(), "conflict family"));
  if (!*family) return std::unexpected(invalid_stored_data_at_load("local conflict family without its record"));
  if ((*family)->conflict_state != "resolved") return true;
  // Without a tail generation there is nothing whose retirement could be proven.
  if (!(*family)->tail_generation) return true;

  auto child = load_local_conflict_business_children(store, root_key, conflict_id, *(*family)->tail_generation);
  if (!child) return std::unexpected(std::move(child.error()));
  return !child->has_value();
}

}  // namespace velmora::core
