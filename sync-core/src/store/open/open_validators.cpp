#include "store/open/open_validators.h"

#include <optional>
#include <string_view>

#include "store/db/sql.h"
#include "store/reservations/namespace_reservation_checks.h"

namespace velmora::core {

namespace {

// A stand-in proof: the store passes only while `exists_sql` finds nothing
// that a real proof would have to certify.
std::expected<void, StoreError> nothing_to_prove(sql::Connection& conn, std::string_view exists_sql,
                                                 std::optional<StoreValidationFailure> reason = std::nullopt) {
  auto found = conn.query_i64(exists_sql, {}, sql::Caching::uncached);
  if (!found) return std::unexpected(store_error_at(StoreOperation::migration, found.error()));
  if (*found != 0) {
    auto e = StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema, std::nullopt, reason);
    e.detail = "rows present that this build cannot yet prove";
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> validate_local_reservation_certificates(sql::Connection& conn) {
  if (auto r = validate_namespace_reservations(conn); !r) return r;
  // The plan history is only proven together with the plans that wrote it.
  return nothing_to_prove(conn, "SELECT EXISTS(SELECT 1 FROM local_mutation_plan_reservation_history)");
}

std::expected<void, StoreError> validate_local_conflicts(sql::Connection& conn) {
  return nothing_to_prove(conn,
                          "SELECT EXISTS(SELECT 1 FROM local_conflict_sources)"
                          " OR EXISTS(SELECT 1 FROM local_conflict_attention)");
}

std::expected<void, StoreError> validate_local_conflict_retirements(sql::Connection& conn) {
  return nothing_to_prove(conn,
                          "SELECT EXISTS(SELECT 1 FROM local_conflict_original_retirements)"
                          " OR EXISTS(SELECT 1 FROM local_conflict_business_children)");
}

std::expected<void, StoreError> validate_replacement_binds(sql::Connection& conn) {
  return nothing_to_prove(conn, "SELECT EXISTS(SELECT 1 FROM local_replacement_bind_obligations)");
}

}  // namespace velmora::core
