#include "item_runtime_store/unbound_link_replan.h"

#include <optional>

namespace velmora::core {

constexpr std::string_view placeholder_cause_sql =
    "SELECT placeholder_position FROM remote_item_causes WHERE root_key=?1 AND item_id=?2 AND placeholder_revision=?3";

std::expected<bool, StoreError> may_replan_unbound_link(StateStore& store, std::string_view root_key,
                                                        std::string_view item_id, std::int64_t expected_revision) {
  if (expected_revision < 0) return std::unexpected(StoreError::invalid_input("expected revision below zero"));
  auto positions = store.connection().query_rows(placeholder_cause_sql, {root_key, item_id, expected_revision},
                                                 [](const sql::Row& r) { return r.opt_i64(0); });
  if (!positions) return std::unexpected(store_error_at(StoreOperation::load, positions.error()));
  for (const auto& position : *positions) {
    if (position && *position >= 0) return true;
  }
  return false;
}

}  // namespace velmora::core
