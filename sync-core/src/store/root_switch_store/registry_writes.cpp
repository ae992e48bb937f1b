#include "store/root_switch_store/registry_writes.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>

#include "model/invariant.h"
#include "store/root_switch_store/registry_transaction.h"
#include "store/root_switch_store/root_switch_store.h"
#include "store/observations/authority_preservation_retirement.h"
#include "store/db/row_columns.h"
#include "store/roots/platform_inventory.h"

namespace velmora::core {

namespace {

using Kind = RootSwitchErrorKind;
using P = RootPlatformState;
using Stored = std::optional<RootSwitchRegistry>;

std::unexpected<RootSwitchStoreError> registry_refuse(Kind kind) { return std::unexpected(RootSwitchStoreError(kind)); }

std::span<const std::uint8_t> text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The registry read that every write starts from; none is refused with
// `required_registry_missing` where a registry must exist.
std::expected<RootSwitchRegistry, RootSwitchStoreError> require_registry(StateStore& store) {
  auto registry = read_root_switch_registry(store.connection());
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (!*registry) return registry_refuse(Kind::required_registry_missing);
  return std::move(**registry);
}

RetainedRootBinding* entry_of(RootSwitchRegistry& registry, const Digest32& digest) {
  auto it = std::find_if(registry.roots.begin(), registry.roots.end(),
                         [&](const RetainedRootBinding& e) { return e.root_key_digest == digest; });
  return it == registry.roots.end() ? nullptr : &*it;
}

// Retirements and disconnect records enter the registry only through the
// requests and the switch, never through a general rewrite.
bool keeps_recorded_facts_only(const RootSwitchRegistry& next, const Stored& stored) {
  const auto& kept = stored ? stored->roots : std::vector<RetainedRootBinding>{};
  return std::all_of(next.roots.begin(), next.roots.end(), [&](const RetainedRootBinding& e) {
    if (e.normal_disconnect &&
        std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return k.normal_disconnect == e.normal_disconnect; }))
      return false;
    if (e.phase == P::retired && std::find(kept.begin(), kept.end(), e) == kept.end()) return false;
    return true;
  });
}

std::expected<void, RootSwitchStoreError> fence(const Stored& stored, std::optional<std::uint64_t> expected,
                                                const RootSwitchRegistry& next) {
  if (!stored) {
    if (expected || next.revision != 1) return registry_refuse(Kind::registry_stale);
    return {};
  }
  if (!expected || *expected != stored->revision || next.revision != stored->revision + 1)
    return registry_refuse(Kind::registry_stale);
  if (!root_switch_registry_covers(next, *stored)) return registry_refuse(Kind::retained_history);
  return {};
}

// The revision trigger refuses anything but the next revision; the count of
// changed rows is not needed.
std::expected<void, RootSwitchStoreError> store_registry_row(StateStore& store, const RootSwitchRegistry& next,
                                                             const std::string& text) {
  constexpr std::string_view control = "INSERT OR IGNORE INTO root_switch_control VALUES (1, 1)";
  constexpr std::string_view registry =
      "INSERT INTO root_switch_registry (singleton, document_version, revision, document) VALUES (1, ?1, ?2, ?3)"
      " ON CONFLICT (singleton) DO UPDATE SET revision = excluded.revision, document = excluded.document";
  if (auto r = store.connection().execute(control); !r) return std::unexpected(registry_database_failure(r.error()));
  auto r = store.connection().execute(registry, {next.version, next.revision, sql::blob(text_bytes(text))});
  if (!r) return std::unexpected(registry_database_failure(r.error()));
  return {};
}

// The root's active generation, provided its generation row carries the
// entry's bindings, directory, tag and version.
std::expected<std::optional<std::int64_t>, RootSwitchStoreError> matching_active_generation(
    StateStore& store, std::string_view root_key, const RetainedRootBinding& entry) {
  constexpr std::string_view query =
      "SELECT s.active_authority_generation FROM root_authority_state AS s"
      " JOIN root_authority_generations AS g ON g.root_key = s.root_key"
      " AND g.authority_generation = s.active_authority_generation"
      " WHERE s.root_key = ?1 AND g.account_binding = ?2 AND g.environment_binding = ?3"
      " AND g.root_directory_identity = ?4 AND g.root_tag = ?5 AND g.provider_version = ?6";
  auto row = sql::optional_row(store.connection().query_single_row(
      query,
      {root_key, entry.account_binding, entry.environment_binding, entry.directory_identity.bytes(),
       entry.registration_tag, entry.provider_version},
      [](const sql::Row& r) { return r.i64(0); }));
  if (!row) return std::unexpected(registry_database_failure(row.error()));
  return *row;
}

bool same_folder(const RetainedRootBinding& e, const RootSwitchBindings& bindings, const RootFolderFacts& folder,
                 const RootTag& tag, std::uint32_t provider_version) {
  return e.canonical_path == folder.canonical_path && e.directory_identity == folder.directory_identity &&
         e.ancestor_identities == folder.ancestor_identities && held_under(e, bindings) &&
         e.registration_tag == tag && e.provider_version == provider_version;
}

std::expected<void, RootSwitchStoreError> apply_root_retirement_request(StateStore& store, const Digest32& writer,
                                                                        const RootRetirementRequest& request) {
  const DurableRootRetirement& facts = request.facts;
  if (facts.writer_incarnation != writer) return registry_refuse(Kind::retirement_unproven);
  if (!sql::fits_integer(facts.authority_generation)) return registry_refuse(Kind::retirement_unproven);
  const auto generation = static_cast<std::int64_t>(facts.authority_generation);

  return in_registry_transaction(store, [&]() -> std::expected<void, RootSwitchStoreError> {
    auto registry = require_registry(store);
    if (!registry) return std::unexpected(std::move(registry.error()));
    if (registry->revision != facts.registry_revision) return registry_refuse(Kind::registry_stale);
    auto entry = std::find(registry->roots.begin(), registry->roots.end(), request.binding);
    if (entry == registry->roots.end()) return registry_refuse(Kind::retirement_unproven);

    if (request.normal_disconnect) {
      entry->normal_disconnect = facts;
    } else {
      entry->phase = P::retired;
      auto receipt = owned_root_retirement_digest(*entry, facts);
      if (!receipt) return registry_refuse(receipt.error());
      entry->retirement_receipt = *receipt;
      entry->retirement_facts = facts;
    }
    const RetainedRootBinding& retiring = *entry;
    registry->revision += 1;
    auto text = serialize_root_switch_registry(*registry);
    if (!text) return registry_refuse(text.error());

    constexpr std::string_view retire_authority =
        "UPDATE root_authority_state SET active_authority_generation = NULL,"
        " recovery_projection_revision = recovery_projection_revision + 1"
        " WHERE root_key = ?1 AND active_authority_generation = ?2"
        " AND EXISTS(SELECT 1 FROM root_authority_generations AS g WHERE g.root_key = ?1"
        " AND g.authority_generation = ?2 AND g.account_binding = ?3 AND g.environment_binding = ?4"
        " AND g.root_directory_identity = ?5 AND g.root_tag = ?6 AND g.provider_version = ?7)";
    auto retired = store.connection().execute(
        retire_authority, {facts.root_key, generation, retiring.account_binding, retiring.environment_binding,
                           retiring.directory_identity.bytes(), retiring.registration_tag, retiring.provider_version});
    if (!retired) return std::unexpected(registry_database_failure(retired.error()));
    if (*retired != 1) return registry_refuse(Kind::retirement_unproven);
    if (auto work = retire_authority_preservation_work(store, facts.root_key, generation); !work)
      return registry_refuse(Kind::retirement_unproven);

    constexpr std::string_view update_registry =
        "UPDATE root_switch_registry SET revision = ?1, document = ?2 WHERE singleton = 1";
    auto updated = store.connection().execute(update_registry, {registry->revision, sql::blob(text_bytes(*text))});
    if (!updated) return std::unexpected(registry_database_failure(updated.error()));
    return {};
  });
}

}  // namespace

std::expected<void, RootSwitchStoreError> write_root_switch_registry(StateStore& store,
                                                                     std::optional<std::uint64_t> expected_revision,
                                                                     const RootSwitchRegistry& next) {
  auto text = serialize_root_switch_registry(next);
  if (!text) return registry_refuse(text.error());
  return in_registry_transaction(store, [&]() -> std::expected<void, RootSwitchStoreError> {
    auto stored = read_root_switch_registry(store.connection());
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!keeps_recorded_facts_only(next, *stored)) return registry_refuse(Kind::retirement_unproven);
    if (auto fenced = fence(*stored, expected_revision, next); !fenced) return fenced;
    return store_registry_row(store, next, *text);
  });
}

std::expected<void, RootSwitchStoreError> register_root_binding(StateStore& store, const RootKey& root_key,
                                                                const RootSwitchBindings& bindings,
                                                                const RootFolderFacts& folder, const RootTag& tag,
                                                                std::uint32_t provider_version) {
  if (auto inventory = verify_platform_root_inventory(store); !inventory) return inventory;
  const Digest32 digest = sha256(root_key.view());
  auto stored = read_root_switch_registry(store.connection());
  if (!stored) return std::unexpected(std::move(stored.error()));

  if (!*stored) {
    RetainedRootBinding entry;
    entry.root_key_digest = digest;
    entry.canonical_path = folder.canonical_path;
    entry.directory_identity = folder.directory_identity;
    entry.ancestor_identities = folder.ancestor_identities;
    entry.account_binding = bindings.account;
    entry.environment_binding = bindings.environment;
    entry.registration_tag = tag;
    entry.provider_version = provider_version;
    entry.phase = P::registration_pending;
    RootSwitchRegistry first;
    first.revision = 1;
    first.roots = {std::move(entry)};
    return write_root_switch_registry(store, std::nullopt, first);
  }

  RootSwitchRegistry registry = std::move(**stored);
  RetainedRootBinding* entry = entry_of(registry, digest);
  if (entry == nullptr || (entry->phase != P::current && entry->phase != P::registration_pending) ||
      !same_folder(*entry, bindings, folder, tag, provider_version))
    return registry_refuse(Kind::retirement_unproven);
  if (!entry->normal_disconnect) return {};

  entry->normal_disconnect.reset();
  const std::uint64_t expected = registry.revision;
  registry.revision += 1;
  return write_root_switch_registry(store, expected, registry);
}

std::expected<void, RootSwitchStoreError> promote_root_registration(StateStore& store, const RootKey& root_key) {
  if (auto inventory = verify_platform_root_inventory(store); !inventory) return inventory;
  auto registry = require_registry(store);
  if (!registry) return std::unexpected(std::move(registry.error()));
  RetainedRootBinding* entry = entry_of(*registry, sha256(root_key.view()));
  if (entry == nullptr) return registry_refuse(Kind::retirement_unproven);
  if (entry->phase == P::current) return {};
  if (entry->phase != P::registration_pending) return registry_refuse(Kind::retirement_unproven);

  auto active = matching_active_generation(store, root_key.view(), *entry);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return registry_refuse(Kind::retirement_unproven);

  entry->phase = P::current;
  const std::uint64_t expected = registry->revision;
  registry->revision += 1;
  return write_root_switch_registry(store, expected, *registry);
}

std::expected<RootRetirementRequest, RootSwitchStoreError> prepare_root_retirement_request(
    StateStore& store, const Digest32& writer_incarnation, const RootKey& root_key, std::uint64_t expected_revision,
    std::uint64_t session_generation, std::uint64_t provider_generation, bool normal_disconnect) {
  auto registry = require_registry(store);
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (registry->revision != expected_revision) return registry_refuse(Kind::registry_stale);

  std::vector<Digest32> digests;
  for (const RetainedRootBinding& e : registry->roots) digests.push_back(e.root_key_digest);
  if (auto inventory = check_platform_inventory(store, digests); !inventory)
    return std::unexpected(std::move(inventory.error()));

  const Digest32 digest = sha256(root_key.view());
  const P wanted = normal_disconnect ? P::current : P::retirement_pending;
  auto entry = std::find_if(registry->roots.begin(), registry->roots.end(), [&](const RetainedRootBinding& e) {
    return e.root_key_digest == digest && e.phase == wanted && !e.normal_disconnect;
  });
  if (entry == registry->roots.end()) return registry_refuse(Kind::retirement_unproven);
  if (session_generation == 0 || provider_generation == 0) return registry_refuse(Kind::retirement_unproven);

  auto active = matching_active_generation(store, root_key.view(), *entry);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active || **active <= 0) return registry_refuse(Kind::retirement_unproven);

  RootRetirementRequest request;
  request.root_key = root_key.text();
  request.binding = *entry;
  request.facts.root_key = root_key.text();
  request.facts.session_generation = session_generation;
  request.facts.provider_generation = provider_generation;
  request.facts.authority_generation = static_cast<std::uint64_t>(**active);
  request.facts.writer_incarnation = writer_incarnation;
  request.facts.registry_revision = expected_revision;
  request.facts.operation = entry->operation;
  request.normal_disconnect = normal_disconnect;
  return request;
}

std::expected<RootRetirementRequest, RootSwitchStoreError> prepare_root_disconnect_request(
    StateStore& store, const Digest32& writer_incarnation, const RootKey& root_key, std::uint64_t session_generation,
    std::uint64_t provider_generation) {
  auto registry = require_registry(store);
  if (!registry) return std::unexpected(std::move(registry.error()));
  return prepare_root_retirement_request(store, writer_incarnation, root_key, registry->revision, session_generation,
                                         provider_generation, true);
}

std::expected<void, RootSwitchStoreError> retire_switched_root(StateStore& store, const Digest32& writer_incarnation,
                                                               const RootRetirementRequest& request) {
  if (request.normal_disconnect) return registry_refuse(Kind::retirement_unproven);
  return apply_root_retirement_request(store, writer_incarnation, request);
}

std::expected<void, RootSwitchStoreError> record_root_normal_disconnect(StateStore& store,
                                                                        const Digest32& writer_incarnation,
                                                                        const RootRetirementRequest& request) {
  if (!request.normal_disconnect) return registry_refuse(Kind::retirement_unproven);
  return apply_root_retirement_request(store, writer_incarnation, request);
}

}  // namespace velmora::core
