#include "store/roots/platform_inventory.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "store/root_switch_store/root_switch_state.h"
#include "store/root_switch_store/root_switch_store.h"

namespace velmora::core {

namespace {

using Kind = RootSwitchErrorKind;

RootSwitchStoreError database_failure(const sql::DatabaseError& e) {
  return RootSwitchStoreError(store_error_from_database_error(e));
}

sql::Result<RegisteredSyncRoot> read_platform_row(const sql::Row& row) {
  RegisteredSyncRoot r;
  auto key = row.text(0);
  if (!key) return std::unexpected(std::move(key.error()));
  auto platform = row.text(1);
  if (!platform) return std::unexpected(std::move(platform.error()));
  auto tag = row.blob(2);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto version = row.u32(3);
  if (!version) return std::unexpected(std::move(version.error()));
  if (tag->size() != r.registration_tag.size()) {
    sql::DatabaseError e;
    e.kind = sql::DatabaseErrorKind::value_conversion_failure;
    e.column = 2;
    e.found = sql::StorageClass::blob;
    e.message = "registration tag is not 16 bytes";
    return std::unexpected(std::move(e));
  }
  r.root_key = std::move(*key);
  r.platform = std::move(*platform);
  std::copy(tag->begin(), tag->end(), r.registration_tag.begin());
  r.provider_registration_version = *version;
  return r;
}

// The one "windows" row registered for the entry; none when there is no row
// or a second one.
std::optional<const RegisteredSyncRoot*> sole_platform_row(const std::vector<RegisteredSyncRoot>& rows,
                                                           const RetainedRootBinding& entry) {
  const RegisteredSyncRoot* found = nullptr;
  for (const RegisteredSyncRoot& row : rows) {
    if (row.platform != "windows" || row.registration_tag != entry.registration_tag ||
        row.provider_registration_version != entry.provider_version || sha256(row.root_key) != entry.root_key_digest)
      continue;
    if (found != nullptr) return std::nullopt;
    found = &row;
  }
  if (found == nullptr) return std::nullopt;
  return found;
}

// The root's active authority generation carries the entry's bindings,
// directory, tag and version under a matching "windows" registration.
constexpr std::string_view active_authority_bindings_sql =
    "SELECT COUNT(*) FROM root_authority_generations AS generation JOIN root_authority_state AS state"
    " ON state.root_key=generation.root_key AND state.active_authority_generation=generation.authority_generation"
    " JOIN sync_root_platforms AS platform ON platform.root_key=generation.root_key"
    " WHERE generation.root_key=?1 AND generation.account_binding=?2 AND generation.environment_binding=?3"
    " AND generation.root_directory_identity=?4 AND generation.root_tag=?5 AND generation.provider_version=?6"
    " AND platform.platform='windows' AND platform.registration_tag=?5 AND platform.provider_registration_version=?6";

// A current entry is held by the root's active authority, or was left by an
// orderly disconnect that the authority tables prove.
std::expected<bool, RootSwitchStoreError> current_entry_held(StateStore& store, const std::string& root_key,
                                                             const RetainedRootBinding& entry) {
  auto count = store.connection().query_i64(
      active_authority_bindings_sql, {root_key, entry.account_binding, entry.environment_binding,
                                      entry.directory_identity.bytes(), entry.registration_tag, entry.provider_version});
  if (!count) return std::unexpected(database_failure(count.error()));
  if (*count == 1) return true;
  if (*count != 0 || !entry.normal_disconnect) return false;
  return normal_disconnect_authority_retired(store.connection(), entry);
}

}  // namespace

std::expected<std::vector<RegisteredSyncRoot>, RootSwitchStoreError> read_platform_root_rows(StateStore& store) {
  // One row past the limit is enough to refuse.
  constexpr std::string_view query =
      "SELECT root_key, platform, registration_tag, provider_registration_version FROM sync_root_platforms"
      " ORDER BY root_key LIMIT 65";
  auto rows = store.connection().query_rows(query, {}, &read_platform_row);
  if (!rows) return std::unexpected(database_failure(rows.error()));
  if (rows->size() > max_platform_root_rows) return std::unexpected(Kind::registry_capacity);
  return std::move(*rows);
}

std::expected<void, RootSwitchStoreError> check_platform_inventory(StateStore& store,
                                                                   std::span<const Digest32> root_key_digests) {
  auto rows = read_platform_root_rows(store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto registry = read_root_switch_registry(store.connection());
  if (!registry) return std::unexpected(std::move(registry.error()));

  std::vector<Digest32> held(root_key_digests.begin(), root_key_digests.end());
  std::vector<Digest32> of_rows;
  for (const RegisteredSyncRoot& row : *rows) of_rows.push_back(sha256(row.root_key));
  std::sort(held.begin(), held.end());
  std::sort(of_rows.begin(), of_rows.end());
  if (std::adjacent_find(held.begin(), held.end()) != held.end() || held != of_rows)
    return std::unexpected(Kind::inventory_unverifiable);
  if (!*registry) {
    if (!rows->empty()) return std::unexpected(Kind::inventory_unverifiable);
    return {};
  }
  const auto& entries = (*registry)->roots;
  for (const RegisteredSyncRoot& row : *rows) {
    const Digest32 digest = sha256(row.root_key);
    const bool matched = std::any_of(entries.begin(), entries.end(), [&](const RetainedRootBinding& e) {
      return e.root_key_digest == digest && e.registration_tag == row.registration_tag &&
             e.provider_version == row.provider_registration_version;
    });
    if (!matched) return std::unexpected(Kind::inventory_unverifiable);
  }
  // A registered root, live or retired, keeps its platform row; only a
  // registration not yet made may lack one.
  for (const RetainedRootBinding& e : entries) {
    if (e.phase != RootPlatformState::registration_pending &&
        !std::binary_search(held.begin(), held.end(), e.root_key_digest))
      return std::unexpected(Kind::inventory_unverifiable);
  }
  return {};
}

std::expected<std::vector<std::string>, RootSwitchStoreError> list_platform_root_keys(StateStore& store) {
  auto rows = read_platform_root_rows(store);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> keys;
  std::vector<Digest32> digests;
  for (const RegisteredSyncRoot& row : *rows) {
    keys.push_back(row.root_key);
    digests.push_back(sha256(row.root_key));
  }
  if (auto inventory = check_platform_inventory(store, digests); !inventory)
    return std::unexpected(std::move(inventory.error()));
  return keys;
}

std::expected<std::vector<RetainedRootBinding>, RootSwitchStoreError> list_registered_sync_roots(StateStore& store) {
  if (auto keys = list_platform_root_keys(store); !keys) return std::unexpected(std::move(keys.error()));
  auto registry = read_root_switch_registry(store.connection());
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (!*registry) return std::vector<RetainedRootBinding>{};
  const auto& entries = (*registry)->roots;
  const bool settled = std::all_of(entries.begin(), entries.end(), [](const RetainedRootBinding& e) {
    return e.phase == RootPlatformState::current || e.phase == RootPlatformState::retired;
  });
  if (!settled) return std::unexpected(Kind::retirement_unproven);
  auto rows = read_platform_root_rows(store);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<RetainedRootBinding> proven;
  for (const RetainedRootBinding& entry : entries) {
    auto kind = check_platform_key(entry.directory_identity.bytes());
    if (!kind || *kind != PlatformKeyKind::folder) return std::unexpected(Kind::retirement_unproven);
    auto row = sole_platform_row(*rows, entry);
    if (!row) return std::unexpected(Kind::inventory_unverifiable);
    if (entry.phase == RootPlatformState::current) {
      auto held = current_entry_held(store, (*row)->root_key, entry);
      if (!held) return std::unexpected(std::move(held.error()));
      if (!*held) return std::unexpected(Kind::retirement_unproven);
    }
    proven.push_back(entry);
  }
  return proven;
}

}  // namespace velmora::core
