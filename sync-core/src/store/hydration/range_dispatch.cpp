#include "store/hydration/range_dispatch.h"

#include <algorithm>
#include <utility>

#include "model/operation/identifier.h"
#include "store/operation_store/journal_attempts.h"
#include "store/db/store_transaction.h"
#include "store/roots/item_hydration_facts.h"
#include "store/roots/item_placement.h"

namespace velmora::core {
namespace {

using Dispatch = std::expected<std::optional<HydrateRangeDispatch>, StoreError>;

bool is_content_hash(std::string_view hash) {
  if (hash.size() != 32 && hash.size() != 64) return false;
  return std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool interactive_hydration_shape(const OperationDefinition& op) {
  const auto* progress = std::get_if<TransferProgressPayload>(&op.payload());
  return op.expected_revision().has_value() && op.generation() != 0 && op.affected_identities().size() == 1 &&
         op.intent() == OperationIntent::hydrate_range && op.priority() == OperationLane::p1_interactive &&
         op.durability() == OperationDurability::process_local_callback && progress != nullptr &&
         std::holds_alternative<HydrationProgress>(*progress);
}

// The item still is what the operation was planned against.
bool facts_fit(const ItemHydrationFacts& f, const OperationDefinition& op, std::uint64_t authority_generation) {
  if (!f.size || *f.size < 0 || f.revision < 0 || !f.active_authority_generation ||
      *f.active_authority_generation < 0 || f.scope_id.empty()) {
    return false;
  }
  if (f.kind != RemoteItemKind::file || f.tombstone) return false;
  if (f.remote_lifecycle != RemoteLifecycle::active || f.placeholder_presence != PlaceholderPresence::present ||
      f.local_mutation_state != LocalMutationState::clean || f.link_state != PlatformLinkState::present) {
    return false;
  }
  if (f.identity_generation < 0 || static_cast<std::uint64_t>(f.identity_generation) != op.generation() ||
      static_cast<std::uint64_t>(f.revision) != *op.expected_revision() ||
      static_cast<std::uint64_t>(*f.active_authority_generation) != authority_generation) {
    return false;
  }
  return f.content_hash && is_content_hash(*f.content_hash);
}

// The operation's next attempt, leased when it is an interactive callback
// hydration the journal starts now; none for a business child or an
// operation that may not start.
std::expected<std::optional<LeasedOperation>, StoreError> lease_hydration(StateStore& store, const RootKey& root_key,
                                                                         const OperationId& operation_id,
                                                                         std::int64_t now_unix_ms) {
  // An attempt already running has been dispatched: nothing to do here.
  auto latest = read_latest_attempt(store, root_key, operation_id);
  if (latest && latest->state == AttemptState::running) return std::nullopt;
  auto lease = claim_operation_unless_business_child(store, root_key, operation_id, now_unix_ms);
  if (!lease) return std::unexpected(StoreError::invalid_input("lease failed: " + lease.error().describe()));
  if (!*lease) return std::nullopt;
  if (!interactive_hydration_shape((*lease)->definition)) {
    return std::unexpected(StoreError::invalid_input("operation is not an interactive callback hydration"));
  }
  const OperationDefinition& op = (*lease)->definition;
  const auto& requested = std::get<HydrationProgress>(std::get<TransferProgressPayload>(op.payload()));
  if (!normalize_byte_ranges(requested.requested_ranges)) {
    return std::unexpected(StoreError::invalid_stored_data("stored hydration ranges do not normalise"));
  }
  return lease;
}

// What binds the download to the registration and the link while the item
// holds no content yet (`link` is present only then); none when a stored
// length is off.
std::optional<OnlineOnlyHydrationBinding> online_only_binding(const std::optional<OnlineOnlyLinkBinding>& link,
                                                              const LeasedOperation& leased,
                                                              const HydrateRangeDispatch& record,
                                                              const std::string& scope_id,
                                                              const StoreInstanceId& store_instance_id) {
  if (!link || link->registration_tag.size() != RootTag{}.size() || link->link_token.size() != LinkToken::size) {
    return std::nullopt;
  }
  OnlineOnlyHydrationBinding binding;
  binding.operation_id = leased.definition.operation_id();
  binding.item_id = record.item_id;
  binding.scope_id = scope_id;
  binding.content_hash = record.content_hash;
  std::copy(link->registration_tag.begin(), link->registration_tag.end(), binding.registration_tag.begin());
  binding.link_token = *LinkToken::from_bytes(link->link_token);
  binding.attempt_number = leased.attempt_number;
  binding.lease_generation = leased.lease_generation;
  binding.revision = record.revision;
  binding.size = record.size;
  binding.generation = leased.definition.generation();
  binding.fence = record.fence;
  binding.authority_generation = record.authority_generation;
  binding.store_instance_id = store_instance_id;
  return binding;
}

// The dispatch record of a leased hydration whose item still fits it.
Dispatch dispatch_leased(StateStore& store, const StoreInstanceId& store_instance_id, const RootKey& root_key,
                         const LeasedOperation& leased, DispatchFence fence, std::uint64_t authority_generation) {
  const OperationDefinition& op = leased.definition;
  const std::string& item_id = op.affected_identities().front();
  auto facts = read_item_hydration_facts(store, root_key.view(), item_id);
  if (!facts) return std::unexpected(StoreError::invalid_input("item facts unreadable"));
  if (!facts_fit(*facts, op, authority_generation)) {
    return std::unexpected(StoreError::invalid_input("item no longer fits"));
  }
  auto link = read_online_only_link_binding(store, root_key.view(), item_id);
  if (!link) return std::unexpected(StoreError::invalid_input("link binding unreadable"));

  auto placement = resolve_item_placement(store, root_key.view(), facts->scope_id, item_id);
  if (!placement) return std::unexpected(std::move(placement.error()));

  HydrateRangeDispatch record;
  record.placement = std::move(*placement);
  record.item_id = item_id;
  record.content_hash = *facts->content_hash;
  record.revision = static_cast<std::uint64_t>(facts->revision);
  record.size = static_cast<std::uint64_t>(*facts->size);
  record.fence = fence;
  record.authority_generation = authority_generation;
  record.attempt_number = leased.attempt_number;
  record.lease_generation = leased.lease_generation;
  record.online_only_binding = online_only_binding(*link, leased, record, facts->scope_id, store_instance_id);
  return record;
}

}  // namespace

std::expected<std::optional<HydrateRangeDispatch>, StoreError> prepare_hydrate_range_dispatch(
    StateStore& store, const StoreInstanceId& store_instance_id, const RootKey& root_key,
    const OperationId& operation_id, std::int64_t now_unix_ms, DispatchFence fence,
    std::uint64_t authority_generation) {
  if (authority_generation == 0 || fence.first == 0 || fence.second == 0) {
    return std::unexpected(StoreError::invalid_input("invalid dispatch arguments"));
  }
  // One write lock for the lease, the facts and the binding, so that two
  // dispatchers cannot lease the same attempt and the facts are one state.
  // Any failure rolls the lease back.
  auto dispatched = in_transaction(store, sql::TransactionBehavior::immediate, [&]() -> Dispatch {
    auto lease = lease_hydration(store, root_key, operation_id, now_unix_ms);
    if (!lease) return std::unexpected(std::move(lease.error()));
    if (!*lease) return std::nullopt;
    return dispatch_leased(store, store_instance_id, root_key, **lease, fence, authority_generation);
  });
  // The steps above fail only as invalid input or stored data; a database
  // failure is the frame's own, and to the dispatcher it is a refusal too.
  if (!dispatched && dispatched.error().is_database()) {
    return std::unexpected(StoreError::invalid_input(is_commit_failure(dispatched.error())
                                                         ? "commit failed"
                                                         : "cannot begin the dispatch transaction"));
  }
  return dispatched;
}

}  // namespace velmora::core
