#include "store/hydration/range_dispatch.h"

#include <algorithm>
#include <utility>

#include "local_conflict_retirement/business_child_operation.h"
#include "operation/identifier.h"
#include "operation_store/journal_lease.h"
#include "store/roots/item_hydration_facts.h"
#include "store/roots/item_placement.h"

namespace velmora::core {
namespace {

StoreError refused(std::string detail) { return StoreError::invalid_input(std::move(detail)); }

bool is_content_hash(std::string_view hash) {
  if (hash.size() != 32 && hash.size() != 64) return false;
  return std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool interactive_hydration_shape(const StoredOperationTask& task) {
  const OperationDefinition& op = task.definition;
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
  if (f.kind != "file" || f.tombstone != 0) return false;
  if (f.remote_lifecycle != "active" || f.placeholder_presence != "present" || f.local_mutation_state != "clean" ||
      f.link_state != "present") {
    return false;
  }
  if (f.identity_generation < 0 || static_cast<std::uint64_t>(f.identity_generation) != op.generation() ||
      static_cast<std::uint64_t>(f.revision) != *op.expected_revision() ||
      static_cast<std::uint64_t>(*f.active_authority_generation) != authority_generation) {
    return false;
  }
  return f.content_hash && is_content_hash(*f.content_hash);
}

}  // namespace

std::expected<std::optional<HydrateRangeDispatch>, StoreError> prepare_hydrate_range_dispatch(
    StateStore& store, const StoreInstanceId& store_instance_id, std::string_view root_key,
    std::string_view operation_id, std::int64_t now_unix_ms, DispatchFence fence,
    std::uint64_t authority_generation) {
  if (authority_generation == 0 || fence.first == 0 || fence.second == 0 || !is_bounded_identifier(root_key)) {
    return std::unexpected(refused("invalid dispatch arguments"));
  }
  const StoreInstanceId instance = store_instance_id;
  sql::Connection& conn = store.connection();
  // One write lock for the lease, the facts and the binding, so that two
  // dispatchers cannot lease the same attempt and the facts are one state.
  auto begun = conn.begin(sql::TransactionBehavior::immediate);
  if (!begun) return std::unexpected(refused("cannot begin the dispatch transaction"));
  sql::Transaction tx = std::move(*begun);
  // Every return below without a commit rolls back through `tx`, and with it
  // the lease; a failed rollback is dropped.

  auto child = is_business_child_operation(store, root_key, operation_id);
  if (!child) return std::unexpected(refused("business child check failed"));
  if (*child) {
    if (!tx.commit()) return std::unexpected(refused("commit failed"));
    return std::nullopt;
  }

  auto lease = lease_operation_attempt(store, root_key, operation_id, now_unix_ms);
  if (!lease) return std::unexpected(refused("lease failed: " + lease.error().describe()));
  if (!*lease) {
    if (!tx.commit()) return std::unexpected(refused("commit failed"));
    return std::nullopt;
  }
  const OperationLease& leased = **lease;
  const OperationDefinition& op = leased.task.definition;
  if (!interactive_hydration_shape(leased.task)) {
    return std::unexpected(refused("operation is not an interactive callback hydration"));
  }
  const auto& requested = std::get<HydrationProgress>(std::get<TransferProgressPayload>(op.payload()));
  if (!normalize_byte_ranges(requested.requested_ranges)) {
    return std::unexpected(StoreError::invalid_stored_data("stored hydration ranges do not normalise"));
  }
  const std::string& item_id = op.affected_identities().front();

  auto facts = read_item_hydration_facts(store, root_key, item_id);
  if (!facts) return std::unexpected(refused("item facts unreadable"));
  if (!facts_fit(*facts, op, authority_generation)) return std::unexpected(refused("item no longer fits"));

  auto link = read_online_only_link_binding(store, root_key, item_id);
  if (!link) return std::unexpected(refused("link binding unreadable"));

  auto placement = resolve_item_placement(store, root_key, facts->scope_id, item_id);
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
  if (*link && (*link)->registration_tag.size() == RootTag{}.size() &&
      (*link)->link_token.size() == LinkToken::size) {
    OnlineOnlyHydrationBinding binding;
    binding.operation_id = op.operation_id();
    binding.item_id = item_id;
    binding.scope_id = facts->scope_id;
    binding.content_hash = record.content_hash;
    std::copy((*link)->registration_tag.begin(), (*link)->registration_tag.end(), binding.registration_tag.begin());
    binding.link_token = *LinkToken::from_bytes((*link)->link_token);
    binding.attempt_number = leased.attempt_number;
    binding.lease_generation = leased.lease_generation;
    binding.revision = record.revision;
    binding.size = record.size;
    binding.generation = op.generation();
    binding.fence = fence;
    binding.authority_generation = authority_generation;
    binding.store_instance_id = instance;
    record.online_only_binding = std::move(binding);
  }

  if (!tx.commit()) return std::unexpected(refused("commit failed"));
  return std::optional<HydrateRangeDispatch>(std::move(record));
}

}  // namespace velmora::core
