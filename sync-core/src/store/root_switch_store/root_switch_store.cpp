#include "store/root_switch_store/root_switch_store.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora::core {

namespace {

using Kind = RootSwitchErrorKind;

RootSwitchStoreError switch_database_failure(const sql::DatabaseError& e) {
  return RootSwitchStoreError(store_error_from_database_error(e));
}

// The registry row as stored, before any of it is trusted.
struct RegistryRow {
  sql::AnyValue document_version;
  sql::AnyValue revision;
  sql::AnyValue document;
};

// Whether the root has a generation with exactly these facts while its
// authority state points at no generation: the authority the facts describe
// was given up and nothing took it back.
std::expected<bool, RootSwitchStoreError> authority_retired_at(sql::Connection& conn,
                                                               const RetainedRootBinding& entry,
                                                               const DurableRootRetirement& facts,
                                                               sql::Caching caching) {
  constexpr std::string_view query =
      "SELECT EXISTS(SELECT 1 FROM root_authority_generations AS g"
      " JOIN root_authority_state AS s ON s.root_key = g.root_key"
      " WHERE g.root_key = ?1 AND g.authority_generation = ?2 AND g.account_binding = ?3"
      " AND g.environment_binding = ?4 AND g.root_directory_identity = ?5 AND g.root_tag = ?6"
      " AND g.provider_version = ?7 AND s.active_authority_generation IS NULL)";
  // The column is signed; a larger generation cannot have been stored.
  if (facts.authority_generation > sql::max_integer)
    return false;
  auto found = conn.query_i64(query,
                              {facts.root_key, facts.authority_generation, entry.account_binding,
                               entry.environment_binding, entry.directory_identity.bytes(), entry.registration_tag,
                               entry.provider_version},
                              caching);
  if (!found) return std::unexpected(switch_database_failure(found.error()));
  return *found != 0;
}

std::optional<std::int64_t> as_integer(const sql::AnyValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<RootSwitchRegistry>, RootSwitchStoreError> read_root_switch_registry(
    sql::Connection& conn, sql::Caching caching) {
  constexpr std::string_view control_query = "SELECT EXISTS(SELECT 1 FROM root_switch_control WHERE singleton = 1)";
  constexpr std::string_view registry_query =
      "SELECT document_version, revision, document FROM root_switch_registry WHERE singleton = 1";

  auto control = conn.query_i64(control_query, {}, caching);
  if (!control) return std::unexpected(switch_database_failure(control.error()));

  // Columns are copied whatever their storage class; a wrong class is a
  // damaged row, judged below, not a failed statement.
  auto rows = conn.query_rows(
      registry_query, {},
      [](const sql::Row& row) -> sql::Result<RegistryRow> {
        RegistryRow r;
        const std::array<std::pair<int, sql::AnyValue*>, 3> columns = {
            {{0, &r.document_version}, {1, &r.revision}, {2, &r.document}}};
        for (const auto& [column, out] : columns) {
          auto cls = row.storage_class(column);
          if (!cls) return std::unexpected(std::move(cls.error()));
          // Text is read only to be refused; reading it as text could fail on
          // bytes that are not UTF-8.
          if (*cls == sql::StorageClass::text) continue;
          auto v = row.value(column);
          if (!v) return std::unexpected(std::move(v.error()));
          *out = std::move(*v);
        }
        return r;
      },
      caching);
  if (!rows) return std::unexpected(switch_database_failure(rows.error()));

  if (*control == 0) {
    if (rows->empty()) return std::optional<RootSwitchRegistry>{};
    return std::unexpected(Kind::registry_invalid);
  }
  if (rows->empty()) return std::unexpected(Kind::required_registry_missing);

  const RegistryRow& row = rows->front();
  const auto* bytes = std::get_if<sql::Bytes>(&row.document);
  if (bytes == nullptr) return std::unexpected(Kind::registry_invalid);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto decoded = decode_root_switch_registry(text);
  if (!decoded) return std::unexpected(decoded.error());
  RootSwitchRegistry& registry = *decoded;

  const auto stored_version = as_integer(row.document_version);
  const auto stored_revision = as_integer(row.revision);
  // The document's revision is at most the largest signed value once valid.
  if (!stored_version || *stored_version != registry.version || !stored_revision ||
      *stored_revision != static_cast<std::int64_t>(registry.revision))
    return std::unexpected(Kind::registry_invalid);

  for (const RetainedRootBinding& entry : registry.roots) {
    if (entry.phase != RootPlatformState::retired) continue;
    if (!entry.retirement_facts) return std::unexpected(Kind::registry_invalid);
    auto retired = authority_retired_at(conn, entry, *entry.retirement_facts, caching);
    if (!retired) return std::unexpected(std::move(retired.error()));
    if (!*retired) return std::unexpected(Kind::retirement_unproven);
  }
  for (const RetainedRootBinding& entry : registry.roots) {
    if (!entry.normal_disconnect) continue;
    auto retired = normal_disconnect_authority_retired(conn, entry, caching);
    if (!retired) return std::unexpected(std::move(retired.error()));
    if (!*retired) return std::unexpected(Kind::retirement_unproven);
  }
  return std::optional<RootSwitchRegistry>(std::move(registry));
}

std::expected<bool, RootSwitchStoreError> normal_disconnect_authority_retired(sql::Connection& conn,
                                                                              const RetainedRootBinding& entry,
                                                                              sql::Caching caching) {
  if (!entry.normal_disconnect || entry.phase != RootPlatformState::current) return false;
  return authority_retired_at(conn, entry, *entry.normal_disconnect, caching);
}

std::expected<void, StoreError> validate_root_switch_registry(sql::Connection& conn) {
  // Run while the store is being opened, before statements are cached.
  auto registry = read_root_switch_registry(conn, sql::Caching::uncached);
  if (registry) return {};
  if (const StoreError* db = registry.error().database()) return std::unexpected(*db);
  auto refused = StoreError::db(StoreOperation::load, StoreErrorKind::incompatible_schema);
  refused.detail = "root-switch registry refused: " + registry.error().describe();
  return std::unexpected(std::move(refused));
}

}  // namespace velmora::core
