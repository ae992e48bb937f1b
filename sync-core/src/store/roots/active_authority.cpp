#include "store/roots/active_authority.h"

#include <algorithm>
#include <limits>
#include <string>

#include "store/db/row_columns.h"
#include "store/db/store_transaction.h"
#include "store/observations/authority_preservation_retirement.h"

namespace velmora::core {
namespace {

constexpr std::string_view any_authority_sql =
    "SELECT EXISTS(SELECT 1 FROM root_authority_state WHERE root_key=?1)"
    " OR EXISTS(SELECT 1 FROM root_authority_generations WHERE root_key=?1)";
constexpr std::string_view retire_sql =
    "UPDATE root_authority_state SET active_authority_generation=NULL, recovery_projection_revision=?1"
    " WHERE root_key=?2 AND active_authority_generation=?3";

StoreError load_failure(const sql::DatabaseError& e) {
  return StoreError::db(StoreOperation::load, StoreErrorKind::sqlite, e.sqlite_code());
}
StoreError write_failure(const sql::DatabaseError& e) {
  return StoreError::db(StoreOperation::write, StoreErrorKind::sqlite, e.sqlite_code());
}
StoreError invalid_at(StoreOperation op, std::string detail) {
  auto e = StoreError::db(op, StoreErrorKind::invalid_stored_data);
  e.detail = std::move(detail);
  return e;
}

constexpr std::string_view registration_target_sql =
    "SELECT a.active_authority_generation, a.recovery_projection_revision, r.work_revision, r.recovery_area_path,"
    " r.directory_identity, NULL, NULL, p.registration_tag, p.provider_registration_version"
    " FROM root_authority_state AS a"
    " JOIN recovery_registrations AS r ON r.root_key=a.root_key AND r.authority_generation=a.active_authority_generation"
    " AND r.state='active'"
    " JOIN sync_root_platforms AS p ON p.root_key=a.root_key AND p.platform='windows'"
    " WHERE a.root_key=?1 AND a.active_authority_generation IS NOT NULL";

constexpr std::string_view record_target_sql =
    "SELECT a.active_authority_generation, a.recovery_projection_revision, rec.operation_revision,"
    " rec.destination_parent_scope_virtual_path, rec.destination_parent_platform_local_identity,"
    " rec.destination_parent_link_token, rec.destination_parent_identity_generation, p.registration_tag,"
    " p.provider_registration_version"
    " FROM root_authority_state AS a"
    " JOIN recovery_records AS rec ON rec.root_key=a.root_key AND rec.authority_generation=a.active_authority_generation"
    " AND rec.record_kind='ordinary' AND rec.link_validity='valid' AND rec.resolution_state='durable'"
    " JOIN conflict_generations AS g ON g.root_key=rec.root_key AND g.conflict_id=rec.conflict_id"
    " AND g.generation=rec.family_generation AND g.active_operation_revision=rec.operation_revision"
    " AND g.generation_state='local_copy_durable'"
    " JOIN sync_root_platforms AS p ON p.root_key=a.root_key AND p.platform='windows'"
    " WHERE a.root_key=?1 AND a.active_authority_generation IS NOT NULL ORDER BY rec.recovery_id LIMIT 1";

// Both target statements, column for column: the registration's area path
// and directory in the places of the record's scope path and platform
// identity.
struct TargetRow {
  std::int64_t generation = 0;
  std::int64_t projection_revision = 0;
  std::int64_t revision = 0;
  std::optional<std::string> path;
  std::optional<sql::Bytes> identity;
  std::optional<sql::Bytes> link_token;
  std::optional<std::int64_t> identity_generation;
  sql::Bytes tag;
  std::int64_t version = 0;
};
sql::Result<TargetRow> read_target_row(const sql::Row& row) {
  TargetRow r;
  return sql::RowColumns(row)(r.generation)(r.projection_revision)(r.revision)(r.path)(r.identity)(r.link_token)(
             r.identity_generation)(r.tag)(r.version)
      .finish(std::move(r));
}

std::optional<PlatformKey> valid_platform_key(const std::optional<sql::Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  auto key = PlatformKey::from_bytes(*bytes);
  if (!key || !check_platform_key(key->bytes())) return std::nullopt;
  return key;
}

std::expected<RecoveryProjectionTarget, StoreError> target_of(const TargetRow& r, bool registration_form) {
  RecoveryProjectionTarget t;
  if (r.tag.size() != t.registration_tag.size() || r.generation < 0 || r.projection_revision < 0 || r.revision < 0 ||
      r.version < 0)
    return broken_stored_data("recovery projection target: facts out of range");
  t.authority_generation = r.generation;
  t.recovery_projection_revision = r.projection_revision;
  t.revision = r.revision;
  std::copy(r.tag.begin(), r.tag.end(), t.registration_tag.begin());
  t.provider_registration_version = r.version;

  if (registration_form) {
    auto directory = valid_platform_key(r.identity);
    if (!r.path || r.path->empty() || !directory) return broken_stored_data("recovery registration area");
    t.target = RecoveryProjectionTarget::RegistrationArea{*r.path, *directory};
    return t;
  }
  const bool by_path = r.path.has_value();
  const bool by_link = r.identity || r.link_token || r.identity_generation;
  if (by_path == by_link) return broken_stored_data("recovery record parent names neither or both forms");
  if (by_path) {
    auto placement = parse_rooted_placement(PlacementPlatform::windows, *r.path);
    if (!placement) return broken_stored_data("recovery record parent scope path");
    t.target = RecoveryProjectionTarget::ScopePathParent{std::move(*placement)};
    return t;
  }
  auto identity = valid_platform_key(r.identity);
  auto token = r.link_token ? LinkToken::from_bytes(*r.link_token) : std::nullopt;
  if (!identity || !token || !r.identity_generation || *r.identity_generation < 1)
    return broken_stored_data("recovery record parent link");
  t.target = RecoveryProjectionTarget::PlatformParent{*identity, *token, *r.identity_generation};
  return t;
}

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> active_authority_generation(StateStore& store,
                                                                                  const RootKey& root_key) {
  auto row = sql::optional_row(read_active_authority_generation(store.connection(), root_key.view()));
  if (!row) return std::unexpected(load_failure(row.error()));
  if (!*row || !**row) return std::optional<std::int64_t>{};
  if (***row < 0) return broken_stored_data("negative active authority generation");
  return **row;
}

std::expected<std::optional<WindowsPlatformRegistration>, StoreError> read_windows_platform_registration(
    StateStore& store, const RootKey& root_key) {
  auto row = read_root_platform(store.connection(), root_key.view());
  if (!row) return std::unexpected(load_failure(row.error()));
  if (!*row) {
    auto authority = store.connection().query_i64(any_authority_sql, {root_key.view()});
    if (!authority) return std::unexpected(load_failure(authority.error()));
    if (*authority != 0)
      return std::unexpected(invalid_at(StoreOperation::load, "authority without a platform registration"));
    return std::optional<WindowsPlatformRegistration>{};
  }
  const RootPlatformRow& r = **row;
  WindowsPlatformRegistration registration;
  if (r.platform != "windows" || r.registration_tag.size() != registration.registration_tag.size())
    return std::unexpected(invalid_at(StoreOperation::load, "platform registration"));
  if (r.provider_registration_version != 1) return refuse_input("provider registration version other than 1");
  std::copy(r.registration_tag.begin(), r.registration_tag.end(), registration.registration_tag.begin());
  registration.provider_registration_version = 1;
  return registration;
}

std::expected<std::optional<RecoveryProjectionTarget>, StoreError> load_recovery_projection_target(
    StateStore& store, const RootKey& root_key, bool registration_form) {
  using Answer = std::optional<RecoveryProjectionTarget>;
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<Answer, StoreError> {
    auto row = sql::optional_row(store.connection().query_single_row(
        registration_form ? registration_target_sql : record_target_sql, {root_key.view()}, &read_target_row));
    if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "recovery projection target"));
    if (!*row) return Answer{};
    auto target = target_of(**row, registration_form);
    if (!target) return std::unexpected(std::move(target.error()));
    return Answer(std::move(*target));
  });
}

std::expected<std::pair<std::optional<std::int64_t>, std::int64_t>, StoreError> retire_active_authority(
    StateStore& store, const RootKey& root_key) {
  using Answer = std::pair<std::optional<std::int64_t>, std::int64_t>;
  sql::Connection& conn = store.connection();
  return in_immediate_transaction_reporting_rollback(store, [&]() -> std::expected<Answer, StoreError> {
    auto row = read_root_authority_state_row(conn, root_key.view());
    if (!row) return std::unexpected(write_failure(row.error()));
    if (!*row) return Answer{std::nullopt, 0};
    const auto [active, revision] = **row;
    if (revision < 0) return std::unexpected(invalid_at(StoreOperation::write, "negative revision"));
    if (!active) return Answer{std::nullopt, revision};
    if (auto work = retire_authority_preservation_work(store, root_key.view(), *active); !work)
      return std::unexpected(std::move(work.error()));
    if (revision == std::numeric_limits<std::int64_t>::max())
      return std::unexpected(invalid_at(StoreOperation::write, "recovery projection revision overflows"));
    auto changed = conn.execute(retire_sql, {revision + 1, root_key.view(), *active});
    if (!changed) return std::unexpected(write_failure(changed.error()));
    if (*changed != 1) return std::unexpected(invalid_at(StoreOperation::write, "authority state moved"));
    return Answer{active, revision + 1};
  });
}

}  // namespace velmora::core
