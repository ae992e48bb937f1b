#include "root_switch_store/root_switch_store.h"

#include "store/sql.h"

namespace velmora::core {

std::expected<void, StoreError> validate_root_switch_registry(sql::Connection& conn) {
  constexpr std::string_view any_registry =
      "SELECT EXISTS(SELECT 1 FROM root_switch_control) OR EXISTS(SELECT 1 FROM root_switch_registry)";
  auto found = conn.query_i64(any_registry, {}, sql::Caching::uncached);
  if (!found) return std::unexpected(store_error_at(StoreOperation::migration, found.error()));
  if (*found != 0) {
    auto e = StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema);
    e.detail = "root-switch registry present but not yet readable by this build";
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace velmora::core
