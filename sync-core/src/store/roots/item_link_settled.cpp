#include "store/roots/item_link_settled.h"

#include <variant>

#include "store/db/sql.h"

namespace velmora::core {

namespace {

constexpr std::string_view item_link_state_sql =
    "SELECT link_state FROM platform_item_links WHERE root_key=?1 AND item_id=?2";

}  // namespace

std::expected<bool, StoreError> check_item_link_settled(StateStore& store, const RootKey& root_key,
                                                        const EncodedPayload& plan) {
  const auto* linked = std::get_if<LinkedLane>(&plan.lane);
  if (linked == nullptr) return !plan.namespace_after_create.has_value();
  auto state = store.connection().query_rows(item_link_state_sql, {root_key.view(), linked->stable_item_id},
                                             [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
  if (!state) return std::unexpected(store_db_failure(StoreOperation::load, state.error()));
  const bool planned = !state->empty() && state->front() == "planned";
  if (!plan.namespace_after_create) return !planned;
  return false;
}

}  // namespace velmora::core
