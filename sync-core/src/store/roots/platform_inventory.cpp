#include "store/roots/platform_inventory.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "root_switch_store/root_switch_state.h"
#include "root_switch_store/root_switch_store.h"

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

  if (rows->size() != root_key_digests.size()) return std::unexpected(Kind::inventory_unverifiable);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (sha256((*rows)[i].root_key) != root_key_digests[i]) return std::unexpected(Kind::inventory_unverifiable);
  }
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
  return {};
}

std::expected<std::vector<RegisteredSyncRoot>, RootSwitchStoreError> list_registered_sync_roots(StateStore& store) {
  if (auto state = read_root_switch_state(store); !state) return std::unexpected(std::move(state.error()));
  return read_platform_root_rows(store);
}

}  // namespace velmora::core
