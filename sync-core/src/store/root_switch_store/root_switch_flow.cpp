#include "store/root_switch_store/root_switch_flow.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "store/root_switch_store/registry_transaction.h"
#include "store/root_switch_store/root_switch_status.h"
#include "store/root_switch_store/root_switch_store.h"

namespace velmora::core {

namespace {

using Kind = RootSwitchErrorKind;
using P = RootPlatformState;

std::unexpected<RootSwitchStoreError> flow_refuse(Kind kind) { return std::unexpected(RootSwitchStoreError(kind)); }

std::expected<RootSwitchRegistry, RootSwitchStoreError> flow_require_registry(StateStore& store) {
  auto registry = read_root_switch_registry(store.connection());
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (!*registry) return flow_refuse(Kind::required_registry_missing);
  return std::move(**registry);
}

std::optional<std::size_t> disconnected_current(const RootSwitchRegistry& registry) {
  for (std::size_t i = 0; i < registry.roots.size(); ++i) {
    const RetainedRootBinding& e = registry.roots[i];
    if (e.phase == P::current && e.normal_disconnect) return i;
  }
  return std::nullopt;
}

// Calls the resolver and checks what it reports before anything is written.
std::expected<RootSwitchTarget, RootSwitchStoreError> resolve_target(const RootSwitchRegistry& registry,
                                                                     const RootSwitchTargetResolver& resolve) {
  auto target = resolve();
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->root_key.empty() || target->root_key.size() > max_retirement_root_key_bytes)
    return flow_refuse(Kind::registry_invalid);
  if (auto overlap = check_root_switch_target_overlap(registry, target->canonical_path, target->directory_identity,
                                                      target->ancestor_identities, true);
      !overlap)
    return flow_refuse(overlap.error());
  return std::move(*target);
}

struct SwitchDraws {
  RootSwitchOperationId operation{};
  RootTag registration_tag{};
};

// Drawn before the transaction and never retried.
std::expected<SwitchDraws, RootSwitchStoreError> draw(StateStore& store) {
  SwitchDraws d;
  for (std::span<std::uint8_t> out : {std::span<std::uint8_t>(d.operation), std::span<std::uint8_t>(d.registration_tag)}) {
    if (auto filled = store.random().fill(out); !filled)
      return std::unexpected(RootSwitchStoreError(StoreError::unavailable("random source: " + filled.error().detail)));
  }
  return d;
}

// Inside BEGIN IMMEDIATE: the registry must still be the one read, the
// current entry's disconnect still proven; then the entry is retired with the
// facts of its disconnect and the target appended under `bindings`.
std::expected<RootSwitchRecord, RootSwitchStoreError> switch_in_transaction(
    StateStore& store, const RootSwitchRegistry& read, std::size_t current, const RootSwitchTarget& target,
    const RootSwitchBindings& bindings, const SwitchDraws& draws) {
  return in_registry_transaction(store, [&]() -> std::expected<RootSwitchRecord, RootSwitchStoreError> {
    auto again = read_root_switch_registry(store.connection());
    if (!again) return std::unexpected(std::move(again.error()));
    if (!*again || **again != read) return flow_refuse(Kind::registry_stale);

    RootSwitchRegistry next = std::move(**again);
    RetainedRootBinding& old_root = next.roots[current];
    auto proven = normal_disconnect_authority_retired(store.connection(), old_root);
    if (!proven) return std::unexpected(std::move(proven.error()));
    if (!*proven) return flow_refuse(Kind::retirement_unproven);

    DurableRootRetirement facts = std::move(*old_root.normal_disconnect);
    old_root.normal_disconnect.reset();
    old_root.phase = P::retired;
    auto receipt = owned_root_retirement_digest(old_root, facts);
    if (!receipt) return flow_refuse(receipt.error());
    old_root.retirement_receipt = *receipt;
    old_root.retirement_facts = std::move(facts);

    RetainedRootBinding added;
    added.root_key_digest = sha256(target.root_key);
    added.canonical_path = target.canonical_path;
    added.directory_identity = target.directory_identity;
    added.ancestor_identities = target.ancestor_identities;
    added.account_binding = bindings.account;
    added.environment_binding = bindings.environment;
    added.registration_tag = draws.registration_tag;
    added.provider_version = old_root.provider_version;
    added.phase = P::registration_pending;
    added.operation = draws.operation;
    next.roots = append_retained_binding(std::move(next.roots), std::move(added));
    next.revision += 1;

    auto text = serialize_root_switch_registry(next);
    if (!text) return flow_refuse(text.error());
    constexpr std::string_view update =
        "UPDATE root_switch_registry SET revision = ?1, document = ?2 WHERE singleton = 1";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    if (auto r = store.connection().execute(update, {next.revision, sql::blob(bytes)}); !r)
      return std::unexpected(registry_database_failure(r.error()));
    return RootSwitchRecord{target.root_key, std::move(next)};
  });
}

}  // namespace

std::expected<RootSwitchRecord, RootSwitchStoreError> resume_root_switch_registration(
    StateStore& store, const RootSwitchBindings& bindings, const RootSwitchTargetResolver& resolve) {
  auto state = read_root_switch_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  if (state->kind != RootSwitchState::Kind::switch_registration_pending) return flow_refuse(Kind::retirement_unproven);
  const RetainedRootBinding& pending = *state->binding;
  if (!held_under(pending, bindings)) return flow_refuse(Kind::retirement_unproven);

  auto target = resolve();
  if (!target) return std::unexpected(std::move(target.error()));
  if (sha256(target->root_key) != pending.root_key_digest || target->canonical_path != pending.canonical_path ||
      target->directory_identity != pending.directory_identity ||
      target->ancestor_identities != pending.ancestor_identities)
    return flow_refuse(Kind::target_overlap);

  auto registry = flow_require_registry(store);
  if (!registry) return std::unexpected(std::move(registry.error()));
  return RootSwitchRecord{std::move(target->root_key), std::move(*registry)};
}

std::expected<RootSwitchPreparation, RootSwitchStoreError> prepare_root_switch(
    StateStore& store, const RootSwitchBindings& bindings, const RootSwitchTargetResolver& resolve) {
  auto binding = check_root_switch_binding(store, bindings);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return flow_refuse(Kind::retirement_unproven);
  if (auto inventory = verify_platform_root_inventory(store); !inventory) return std::unexpected(inventory.error());
  auto registry = flow_require_registry(store);
  if (!registry) return std::unexpected(std::move(registry.error()));

  const auto current = disconnected_current(*registry);
  if (!current) return flow_refuse(Kind::retirement_unproven);
  // One entry must stay free for the target.
  if (registry->roots.size() >= max_registry_roots) return flow_refuse(Kind::retirement_unproven);
  if (!std::all_of(registry->roots.begin(), registry->roots.end(),
                   [](const RetainedRootBinding& e) { return e.phase == P::current || e.phase == P::retired; }))
    return flow_refuse(Kind::retirement_unproven);
  auto proven = normal_disconnect_authority_retired(store.connection(), registry->roots[*current]);
  if (!proven) return std::unexpected(std::move(proven.error()));
  if (!*proven) return flow_refuse(Kind::retirement_unproven);

  auto target = resolve_target(*registry, resolve);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::size_t length = target->root_key.size();
  return RootSwitchPreparation{std::move(*registry), std::move(*target), *current, length};
}

std::expected<void, RootSwitchStoreError> check_root_switch_target(StateStore& store,
                                                                   const RootSwitchBindings& bindings,
                                                                   const RootSwitchTargetResolver& resolve) {
  auto prepared = prepare_root_switch(store, bindings, resolve);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return {};
}

std::expected<RootSwitchRecord, RootSwitchStoreError> begin_root_switch(StateStore& store,
                                                                        const RootSwitchBindings& bindings,
                                                                        const RootSwitchTargetResolver& resolve) {
  auto admissible = root_switch_admissible(store, bindings);
  if (!admissible) return std::unexpected(std::move(admissible.error()));
  if (!*admissible) return flow_refuse(Kind::retirement_unproven);
  auto registry = flow_require_registry(store);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const auto current = disconnected_current(*registry);
  if (!current) return flow_refuse(Kind::retirement_unproven);
  if (registry->roots.size() >= max_registry_roots) return flow_refuse(Kind::registry_capacity);

  auto target = resolve_target(*registry, resolve);
  if (!target) return std::unexpected(std::move(target.error()));
  auto draws = draw(store);
  if (!draws) return std::unexpected(std::move(draws.error()));
  const RetainedRootBinding& old_root = registry->roots[*current];
  const RootSwitchBindings inherited{old_root.account_binding, old_root.environment_binding};
  return switch_in_transaction(store, *registry, *current, *target, inherited, *draws);
}

std::expected<RootSwitchRecord, RootSwitchStoreError> commit_root_switch(StateStore& store,
                                                                         const RootSwitchBindings& bindings,
                                                                         const RootSwitchTargetResolver& resolve) {
  auto prepared = prepare_root_switch(store, bindings, resolve);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto draws = draw(store);
  if (!draws) return std::unexpected(std::move(draws.error()));
  return switch_in_transaction(store, prepared->registry, prepared->current_index, prepared->target, bindings,
                               *draws);
}

}  // namespace velmora::core
