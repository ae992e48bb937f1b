#include "store/open/store_file_openers.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "store/db/schema.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

using Kind = RootSwitchErrorKind;

enum class FileCheck : std::uint8_t { plain_file, missing, refused };

// Looks at the path itself: a final symbolic link is judged, not followed.
FileCheck check_store_file(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return FileCheck::missing;
  if (ec) return FileCheck::refused;
  if (status.type() != std::filesystem::file_type::regular) return FileCheck::refused;
  return FileCheck::plain_file;
}

StoreError sqlite_failure(const sql::DatabaseError& e) {
  return StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, e.sqlite_code());
}

StoreError unsupported(StoreValidationFailure reason) {
  return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema, std::nullopt, reason);
}

// Only a version-34 store goes on to the open-time checks; an empty,
// unversioned file is refused too, since only a sync run creates the schema.
std::expected<void, StoreError> require_current_version(sql::Connection& conn) {
  auto version = conn.query_i64("PRAGMA user_version", {}, sql::Caching::uncached);
  if (!version) return std::unexpected(sqlite_failure(version.error()));
  if (*version == 0) {
    auto count = schema_object_count(conn);
    if (!count) return std::unexpected(sqlite_failure(count.error()));
    return std::unexpected(unsupported(*count > 0 ? StoreValidationFailure::nonempty_unversioned_store
                                                  : StoreValidationFailure::unsupported_schema_version));
  }
  if (*version != store_schema_version)
    return std::unexpected(unsupported(StoreValidationFailure::unsupported_schema_version));
  return {};
}

// Opens without create and proves the store on that connection.
std::expected<StateStore, RootSwitchStoreError> open_proved(const std::string& path, sql::OpenMode mode) {
  auto conn = sql::Connection::open(path, mode);
  if (!conn) return std::unexpected(RootSwitchStoreError(sqlite_failure(conn.error())));
  if (auto current = require_current_version(*conn); !current)
    return std::unexpected(RootSwitchStoreError(std::move(current.error())));
  auto store = open_state_store(std::move(*conn));
  if (!store) return std::unexpected(RootSwitchStoreError(std::move(store.error())));
  return std::move(*store);
}

std::expected<StateStore, RootSwitchStoreError> open_read_only(const std::string& path) {
  if (check_store_file(path) != FileCheck::plain_file) return std::unexpected(Kind::inventory_unverifiable);
  return open_proved(path, sql::OpenMode::read_only);
}

}  // namespace

std::expected<StateStore, RootSwitchStoreError> open_state_store_file(const std::string& path) {
  {
    // The probe's handle (and its read-only connection) is closed before the
    // file is opened for writing.
    auto probe = open_read_only(path);
    if (!probe) return std::unexpected(std::move(probe.error()));
  }
  // The file may have changed since the probe; the version is checked again
  // so that an open for writing never lays a schema into it.
  return open_proved(path, sql::OpenMode::read_write);
}

std::expected<StateStore, RootSwitchStoreError> open_existing_state_store(std::string path) {
  return open_read_only(path);
}

std::expected<StateStore, RootSwitchStoreError> open_state_store_at(const std::string& path) {
  return open_read_only(path);
}

std::expected<RootSwitchStatus, RootSwitchStoreError> read_root_switch_status(const std::string& path) {
  const FileCheck file = check_store_file(path);
  if (file == FileCheck::missing) return RootSwitchStatus{};
  if (file == FileCheck::refused) return std::unexpected(Kind::inventory_unverifiable);
  auto store = open_existing_state_store(path);
  if (!store) return std::unexpected(std::move(store.error()));
  auto state = read_root_switch_state(*store);
  if (!state) return std::unexpected(std::move(state.error()));
  return RootSwitchStatus{true, std::move(*state)};
}

}  // namespace velmora::core
