#include "remote_apply/registered_roots_snapshot.h"

#include <array>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "model/random_source.h"
#include "shell_registration/sync_root_id.h"
#include "store/db/schema.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/roots/platform_inventory.h"

namespace velmora::windows {

namespace {

using core::RootSwitchStoreError;
using core::StoreError;
using core::StoreErrorKind;
using core::StoreOperation;

// The tables the listing reads, checked for foreign-key violations in this
// order before anything is listed.
constexpr std::array<std::string_view, 5> root_tables = {
    "sync_root_platforms", "root_authority_generations", "root_authority_state", "root_switch_control",
    "root_switch_registry"};

constexpr std::string_view table_has_violation_sql = "SELECT EXISTS(SELECT 1 FROM pragma_foreign_key_check(?1))";

RootSwitchStoreError sqlite_failure(StoreOperation op, const core::sql::DatabaseError& e) {
  return StoreError::db(op, StoreErrorKind::sqlite, e.sqlite_code());
}

// The path itself must be a plain file: a link (or junction) is refused, not
// followed.
bool plain_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() == std::filesystem::file_type::regular;
}

std::expected<void, RootSwitchStoreError> check_root_foreign_keys(core::sql::Connection& conn) {
  for (const std::string_view table : root_tables) {
    auto found = conn.query_i64(table_has_violation_sql, {table}, core::sql::Caching::uncached);
    if (!found) return std::unexpected(sqlite_failure(StoreOperation::load, found.error()));
    if (*found != 0)
      return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::incompatible_schema, std::nullopt,
                                            core::StoreValidationFailure::foreign_key_violation));
  }
  return {};
}

}  // namespace

std::expected<std::vector<core::RetainedRootBinding>, core::RootSwitchStoreError> read_registered_sync_roots_snapshot(
    const std::filesystem::path& database) {
  if (!plain_file(database)) return std::unexpected(core::RootSwitchErrorKind::inventory_unverifiable);
  auto conn = core::sql::Connection::open(database.string(), core::sql::OpenMode::read_only);
  if (!conn) return std::unexpected(sqlite_failure(StoreOperation::open, conn.error()));
  // The listing takes a store handle; this one only wraps the read-only
  // connection for the call: no authorizer, no schema work, nothing written.
  core::StateStore store(std::move(*conn), 0, std::make_shared<core::StoreChangeCounter>(), core::os_random_source());
  auto tx = store.connection().begin(core::sql::TransactionBehavior::deferred);
  if (!tx) return std::unexpected(sqlite_failure(StoreOperation::begin_transaction, tx.error()));
  // Every path below ends in the rollback of `tx`: nothing is committed.
  if (auto schema = core::check_store_schema_version(store.connection()); !schema)
    return std::unexpected(std::move(schema.error()));
  if (auto keys = check_root_foreign_keys(store.connection()); !keys) return std::unexpected(std::move(keys.error()));
  auto roots = core::list_registered_sync_roots(store);
  tx->abandon();
  return roots;
}

std::expected<std::vector<core::RetainedRootBinding>, win::HRESULT> read_retained_root_bindings(
    const std::filesystem::path& database) {
  auto roots = read_registered_sync_roots_snapshot(database);
  if (!roots) return std::unexpected(invalid_data_hr);
  return std::move(*roots);
}

}  // namespace velmora::windows
