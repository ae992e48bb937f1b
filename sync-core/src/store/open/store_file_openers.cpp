#include "store/open/store_file_openers.h"

#include <cstdint>
#include <filesystem>
#include <optional>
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

// What a connection holding a read lock sees of the file, and what the file
// system says of it. Two connections that see the same while both hold their
// locks are on the same file in the same state.
struct FileState {
  std::int64_t schema_version = 0;
  std::int64_t page_count = 0;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written{};
  friend bool operator==(const FileState&, const FileState&) = default;
};

std::optional<FileState> file_state(sql::Connection& conn, const std::string& path) {
  FileState state;
  auto schema = conn.query_i64("PRAGMA schema_version", {}, sql::Caching::uncached);
  auto pages = conn.query_i64("PRAGMA page_count", {}, sql::Caching::uncached);
  if (!schema || !pages) return std::nullopt;
  std::error_code ec;
  state.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  state.written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  state.schema_version = *schema;
  state.page_count = *pages;
  return state;
}

// The read-only probe, proved inside a read transaction that stays open on
// the returned handle: with the rollback journal no other connection can
// commit while it is held. With write-ahead logging one can, so such a store
// gets no held proof; nor does one whose state cannot be read.
struct HeldProbe {
  StateStore store;
  std::optional<FileState> held;
};

std::expected<HeldProbe, RootSwitchStoreError> open_held_probe(const std::string& path) {
  if (check_store_file(path) != FileCheck::plain_file) return std::unexpected(Kind::inventory_unverifiable);
  auto conn = sql::Connection::open(path, sql::OpenMode::read_only);
  if (!conn) return std::unexpected(RootSwitchStoreError(sqlite_failure(conn.error())));
  if (auto current = require_current_version(*conn); !current)
    return std::unexpected(RootSwitchStoreError(std::move(current.error())));
  // Set before the transaction, where the store's open would find it a no-op.
  if (auto fk = conn->execute_batch("PRAGMA foreign_keys=ON;"); !fk)
    return std::unexpected(RootSwitchStoreError(store_error_at(StoreOperation::migration, fk.error())));
  auto mode = conn->query_single_row("PRAGMA journal_mode", {}, [](const sql::Row& row) { return row.text(0); },
                                     sql::Caching::uncached);
  if (!mode) return std::unexpected(RootSwitchStoreError(sqlite_failure(mode.error())));
  if (auto begun = conn->execute_batch("BEGIN DEFERRED"); !begun)
    return std::unexpected(RootSwitchStoreError(sqlite_failure(begun.error())));
  auto store = open_state_store(std::move(*conn));
  if (!store) return std::unexpected(RootSwitchStoreError(std::move(store.error())));
  std::optional<FileState> held;
  if (*mode != "wal") held = file_state(store->connection(), path);
  return HeldProbe{std::move(*store), std::move(held)};
}

}  // namespace

std::expected<StateStore, RootSwitchStoreError> open_state_store_file(const std::string& path) {
  auto probe = open_held_probe(path);
  if (!probe) return std::unexpected(std::move(probe.error()));

  auto conn = sql::Connection::open(path, sql::OpenMode::read_write);
  if (!conn) return std::unexpected(RootSwitchStoreError(sqlite_failure(conn.error())));
  // The writing connection takes its read lock while the probe still holds
  // its own: nothing can have been committed between the proof and this.
  auto reading = conn->begin();
  if (!reading) return std::unexpected(RootSwitchStoreError(sqlite_failure(reading.error())));
  const bool proof_held = probe->held && file_state(*conn, path) == probe->held;
  // The file may have changed since the probe; the version is checked again
  // so that an open for writing never lays a schema into it.
  if (auto current = require_current_version(*conn); !current)
    return std::unexpected(RootSwitchStoreError(std::move(current.error())));
  // The probe's handle (and its read-only connection) is closed before the
  // store is opened for writing.
  { const StateStore closing = std::move(probe->store); }
  reading->abandon();
  auto store = proof_held ? open_state_store_under_held_proof(std::move(*conn)) : open_state_store(std::move(*conn));
  if (!store) return std::unexpected(RootSwitchStoreError(std::move(store.error())));
  return std::move(*store);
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
