#include "store/roots/item_link_settled.h"

#include <variant>

#include "store/db/sql.h"
#include "store/operation_tasks/local_plan_lineage.h"
#include "store/reservations/planned_link_created_item.h"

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
  // After a create the link must still wait for the created item's bind.
  if (!planned) return false;
  auto confirmed = load_local_mutation_plan(store, root_key, plan);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  if (!*confirmed) return false;
  return planned_link_matches_plan_item(store, root_key, plan);
}

std::expected<bool, StoreError> planned_link_matches_plan_item(StateStore& store, const RootKey& root_key,
                                                               const EncodedPayload& plan) {
  const auto* linked = std::get_if<LinkedLane>(&plan.lane);
  if (linked == nullptr || !plan.namespace_after_create) return false;
  const NamespaceAfterCreateV1& after = *plan.namespace_after_create;
  if (!sql::fits_integer(after.predecessor_echo_revision)) {
    return std::unexpected(invalid_stored_data_at_load("predecessor echo revision out of range"));
  }
  return planned_link_matches_created_item(store, root_key, linked->stable_item_id, plan.local_object_id,
                                           after.predecessor_echo_source_operation_id,
                                           static_cast<std::int64_t>(after.predecessor_echo_revision));
}

}  // namespace velmora::core
