#include "store/conflicts/recovery_registration_row.h"

#include <algorithm>
#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

struct RawRegistration {
  std::string state;
  std::int64_t generation = 0;
  sql::Bytes marker_token;
  std::int64_t marker_version = 0;
  std::int64_t candidate_ordinal = 0;
  std::optional<std::string> path;
  std::optional<sql::Bytes> directory;
};

constexpr std::size_t max_recovery_area_path_bytes = 4096;
constexpr std::int64_t max_candidate_ordinal = 1024;

}  // namespace

std::expected<RecoveryRegistration, StoreError> decode_recovery_registration_row(const sql::Row& row) {
  RawRegistration raw;
  auto read = sql::RowColumns(row)(raw.state)(raw.generation)(raw.marker_token)(raw.marker_version)(
                  raw.candidate_ordinal)(raw.path)(raw.directory)
                  .finish(std::move(raw));
  if (!read) return std::unexpected(store_row_failure(StoreOperation::load, read.error(), "recovery registration"));
  RawRegistration& r = *read;

  RecoveryRegistration out;
  if (r.state == "pending") {
    out.state = RecoveryRegistration::State::pending;
  } else if (r.state == "active") {
    out.state = RecoveryRegistration::State::active;
  } else {
    return broken_stored_data("recovery registration: state '" + r.state + "'");
  }
  if (r.generation < 1 || r.marker_token.size() != out.marker_token.size() ||
      (r.marker_version != 1 && r.marker_version != 2) || r.candidate_ordinal < 1 ||
      r.candidate_ordinal > max_candidate_ordinal)
    return broken_stored_data("recovery registration: facts out of range");
  const bool active = out.state == RecoveryRegistration::State::active;
  if (r.path.has_value() != active || r.directory.has_value() != active)
    return broken_stored_data("recovery registration: area facts");
  if (active) {
    if (r.path->empty() || r.path->size() > max_recovery_area_path_bytes)
      return broken_stored_data("recovery registration: area path");
    auto directory = PlatformKey::from_bytes(*r.directory);
    if (!directory || !check_platform_key(directory->bytes()))
      return broken_stored_data("recovery registration: directory identity");
    out.recovery_area_path = std::move(*r.path);
    out.directory_identity = *directory;
  }
  out.registration_generation = static_cast<std::uint64_t>(r.generation);
  std::copy(r.marker_token.begin(), r.marker_token.end(), out.marker_token.begin());
  out.marker_version = static_cast<std::uint8_t>(r.marker_version);
  out.candidate_ordinal = static_cast<std::uint16_t>(r.candidate_ordinal);
  return out;
}

std::expected<std::optional<RecoveryRegistration>, StoreError> read_recovery_registration(StateStore& store,
                                                                                         const RootKey& root_key) {
  constexpr std::string_view query =
      "SELECT state,registration_generation,marker_token,marker_version,candidate_ordinal,recovery_area_path,"
      "directory_identity FROM recovery_registrations WHERE root_key=?1";
  auto row = sql::optional_row(store.connection().query_single_row(
      query, {root_key.view()},
      [](const sql::Row& r) -> sql::Result<std::expected<RecoveryRegistration, StoreError>> {
        return decode_recovery_registration_row(r);
      }));
  if (!row) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::sqlite, row.error().sqlite_code()));
  if (!*row) return std::optional<RecoveryRegistration>{};
  if (!**row) return std::unexpected(std::move((**row).error()));
  return std::optional<RecoveryRegistration>(std::move(***row));
}

}  // namespace velmora::core
