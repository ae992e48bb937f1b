#include "store/root_switch_store/root_switch_state.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "store/root_switch_store/root_switch_store.h"
#include "store/db/schema.h"
#include "store/roots/listing_rows.h"
#include "store/roots/platform_inventory.h"

namespace velmora::core {

namespace {

using Kind = RootSwitchErrorKind;
using P = RootPlatformState;

RootSwitchStoreError database_failure(const sql::DatabaseError& e) {
  return RootSwitchStoreError(store_error_from_database_error(e));
}

bool phase_is(const RetainedRootBinding& e, P phase) { return e.phase == phase; }

RootSwitchState classify(const RootSwitchRegistry& registry) {
  using S = RootSwitchState::Kind;
  const auto& roots = registry.roots;
  const auto half_done = [](const RetainedRootBinding& e) {
    return e.phase == P::retirement_pending || e.phase == P::disconnect_uncertain;
  };
  if (std::any_of(roots.begin(), roots.end(), half_done)) return {S::unsettled, std::nullopt};

  const auto current = std::find_if(roots.begin(), roots.end(), [](const auto& e) { return phase_is(e, P::current); });
  const auto pending =
      std::find_if(roots.begin(), roots.end(), [](const auto& e) { return phase_is(e, P::registration_pending); });
  const bool second_pending =
      pending != roots.end() &&
      std::any_of(std::next(pending), roots.end(), [](const auto& e) { return phase_is(e, P::registration_pending); });

  if (current != roots.end()) {
    if (pending != roots.end()) return {S::unsettled, std::nullopt};
    return {S::settled, *current};
  }
  if (pending == roots.end() || second_pending) return {S::unsettled, std::nullopt};
  if (roots.size() == 1) return {S::first_registration_pending, *pending};
  const bool others_retired = std::all_of(roots.begin(), roots.end(), [&](const RetainedRootBinding& e) {
    return e == *pending || e.phase == P::retired;
  });
  if (others_retired) return {S::switch_registration_pending, *pending};
  return {S::unsettled, std::nullopt};
}

StoreError not_owned() { return StoreError::db(StoreOperation::open, StoreErrorKind::incompatible_schema); }

// The platform row, the newest authority generation and the authority state
// all name this root under these bindings, and no generation of the root was
// ever held by another account or environment.
std::expected<bool, StoreError> owned_root_question(StateStore& store, const RootKey& root_key,
                                                    const RetainedRootBinding& entry,
                                                    const RootSwitchBindings& bindings) {
  constexpr std::string_view query =
      "WITH newest AS (SELECT MAX(authority_generation) AS generation FROM root_authority_generations"
      " WHERE root_key = ?1)"
      " SELECT EXISTS(SELECT 1 FROM sync_root_platforms WHERE root_key = ?1 AND platform = 'windows'"
      " AND registration_tag = ?2 AND provider_registration_version = ?3)"
      " AND EXISTS(SELECT 1 FROM root_authority_generations AS g, newest WHERE g.root_key = ?1"
      " AND g.authority_generation = newest.generation AND g.account_binding = ?4 AND g.environment_binding = ?5"
      " AND g.root_directory_identity = ?6 AND g.root_tag = ?2 AND g.provider_version = ?3)"
      " AND EXISTS(SELECT 1 FROM root_authority_state AS s, newest WHERE s.root_key = ?1"
      " AND (s.active_authority_generation IS NULL OR s.active_authority_generation = newest.generation))"
      " AND NOT EXISTS(SELECT 1 FROM root_authority_generations WHERE root_key = ?1"
      " AND (account_binding IS NOT ?4 OR environment_binding IS NOT ?5))";
  auto owned = store.connection().query_i64(query, {root_key.view(), entry.registration_tag, entry.provider_version,
                                                    bindings.account, bindings.environment,
                                                    entry.directory_identity.bytes()});
  if (!owned) return std::unexpected(not_owned());
  return *owned != 0;
}

}  // namespace

bool held_under(const RetainedRootBinding& entry, const RootSwitchBindings& bindings) noexcept {
  return entry.account_binding == bindings.account && entry.environment_binding == bindings.environment;
}

std::expected<void, RootSwitchStoreError> verify_platform_root_inventory(StateStore& store) {
  auto keys = list_platform_root_keys(store);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return {};
}

std::expected<RootSwitchState, RootSwitchStoreError> read_root_switch_state(StateStore& store) {
  if (auto inventory = verify_platform_root_inventory(store); !inventory)
    return std::unexpected(std::move(inventory.error()));
  auto registry = read_root_switch_registry(store.connection());
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (!*registry) return RootSwitchState{};
  return classify(**registry);
}

std::expected<bool, RootSwitchStoreError> check_root_switch_binding(StateStore& store,
                                                                    const RootSwitchBindings& bindings) {
  auto state = read_root_switch_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  switch (state->kind) {
    case RootSwitchState::Kind::switch_registration_pending:
      return held_under(*state->binding, bindings);
    case RootSwitchState::Kind::settled:
      return normal_disconnect_authority_retired(store.connection(), *state->binding);
    default:
      return false;
  }
}

std::expected<bool, RootSwitchStoreError> root_switch_admissible(StateStore& store,
                                                                 const RootSwitchBindings& bindings) {
  auto state = read_root_switch_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  switch (state->kind) {
    case RootSwitchState::Kind::settled:
      if (!held_under(*state->binding, bindings)) return false;
      return normal_disconnect_authority_retired(store.connection(), *state->binding);
    case RootSwitchState::Kind::switch_registration_pending:
      return held_under(*state->binding, bindings);
    default:
      return false;
  }
}

std::expected<bool, RootSwitchStoreError> registration_pending_is_exclusive(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const RootTag& tag) {
  auto registry = read_root_switch_registry(store.connection());
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (!*registry) return false;
  const auto& roots = (*registry)->roots;
  const Digest32 digest = sha256(root_key.view());
  const auto pending = std::find_if(roots.begin(), roots.end(), [&](const RetainedRootBinding& e) {
    return e.root_key_digest == digest && e.phase == P::registration_pending && e.registration_tag == tag;
  });
  if (pending == roots.end()) return false;
  if (!std::all_of(roots.begin(), roots.end(),
                   [&](const RetainedRootBinding& e) { return e == *pending || e.phase == P::retired; }))
    return false;

  auto others = list_other_root_keys(store.connection(), root_key);
  if (!others) return std::unexpected(database_failure(others.error()));
  if (others->size() > max_platform_root_rows) return std::unexpected(Kind::registry_capacity);
  return std::all_of(others->begin(), others->end(), [&](const std::string& other) {
    return std::any_of(roots.begin(), roots.end(), [&](const RetainedRootBinding& e) {
      return e.phase == P::retired && e.retirement_facts && e.retirement_facts->root_key == other;
    });
  });
}

std::expected<void, RootSwitchStoreError> confirm_root_switch_registration(StateStore& store,
                                                                           const RootSwitchRegistry& expected) {
  auto registry = read_root_switch_registry(store.connection());
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (!*registry || **registry != expected) return std::unexpected(Kind::registry_stale);
  auto state = read_root_switch_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  if (state->kind != RootSwitchState::Kind::switch_registration_pending)
    return std::unexpected(Kind::retirement_unproven);
  return {};
}

std::expected<void, StoreError> verify_owned_root_for_snapshot(StateStore& store, const RootKey& root_key,
                                                               const RootSwitchBindings& bindings) {
  if (auto schema = check_store_schema_version(store.connection()); !schema) return schema;

  auto length = store.connection().query_i64(
      "SELECT COALESCE((SELECT length(document) FROM root_switch_registry WHERE singleton = 1), 0)");
  if (!length || *length < 1 || static_cast<std::uint64_t>(*length) > max_registry_document_bytes)
    return std::unexpected(not_owned());

  if (auto valid = validate_root_switch_registry(store.connection()); !valid) return valid;

  auto registry = read_root_switch_registry(store.connection());
  if (!registry || !*registry) return std::unexpected(not_owned());
  const auto& roots = (*registry)->roots;
  const Digest32 digest = sha256(root_key.view());
  const auto entry =
      std::find_if(roots.begin(), roots.end(), [&](const RetainedRootBinding& e) { return e.root_key_digest == digest; });
  if (entry == roots.end() || !held_under(*entry, bindings)) return std::unexpected(not_owned());

  auto owned = owned_root_question(store, root_key, *entry, bindings);
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (!*owned) return std::unexpected(not_owned());
  return {};
}

}  // namespace velmora::core
