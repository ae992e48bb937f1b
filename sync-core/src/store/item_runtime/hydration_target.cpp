#include "store/item_runtime/hydration_target.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

bool fits_ranges(const std::vector<HydrationRange>& ranges) noexcept {
  for (const auto& r : ranges)
    if (!sql::fits_integer(r.start) || !sql::fits_integer(r.end)) return false;
  return true;
}

void append_ranges(DigestWriter<Sha256>& w, const std::vector<HydrationRange>& ranges) {
  w.u64_le(ranges.size());
  for (const auto& r : ranges) w.u64_le(r.start).u64_le(r.end);
}

// The tree row is the applied remote truth; the runtime state and the link are
// what the platform side was told. All three, the scope and the registration
// behind the active authority generation must still be the ones the request
// was built from. ?10 is the request's registration tag, NULL when the request
// names no operation.
constexpr std::string_view target_item_sql =
    "SELECT EXISTS(SELECT 1 FROM sync_tree_items AS tree "
    "JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN root_authority_state AS authority ON authority.root_key=tree.root_key "
    "JOIN root_authority_generations AS generation ON generation.root_key=authority.root_key "
    "AND generation.authority_generation=authority.active_authority_generation "
    "JOIN sync_root_platforms AS platform ON platform.root_key=tree.root_key "
    "AND platform.registration_tag=generation.root_tag AND (?10 IS NULL OR platform.registration_tag=?10) "
    "WHERE tree.root_key=?1 AND tree.item_id=?2 AND tree.scope_id=?3 AND tree.revision=?4 AND tree.size=?5 "
    "AND tree.content_hash=?6 AND tree.tombstone=0 "
    "AND state.scope_id=?3 AND state.remote_lifecycle='active' AND state.placeholder_presence='present' "
    "AND state.local_mutation_state='clean' "
    "AND link.scope_id=?3 AND link.link_state='present' AND link.link_token=?7 AND link.identity_generation=?8 "
    "AND authority.active_authority_generation=?9)";

constexpr std::string_view target_task_sql =
    "SELECT task.intent,task.executor_family,task.priority,"
    "CASE WHEN json_valid(task.affected_identities) AND json_type(task.affected_identities)='array' "
    "THEN json_array_length(task.affected_identities) ELSE -1 END,"
    "CASE WHEN json_valid(task.affected_identities) AND json_type(task.affected_identities)='array' "
    "THEN json_extract(task.affected_identities,'$[0]') END,"
    "(SELECT attempt.state FROM operation_attempts AS attempt WHERE attempt.root_key=task.root_key "
    "AND attempt.operation_id=task.operation_id ORDER BY attempt.attempt_number DESC LIMIT 1),"
    "(SELECT attempt.lease_generation FROM operation_attempts AS attempt WHERE attempt.root_key=task.root_key "
    "AND attempt.operation_id=task.operation_id ORDER BY attempt.attempt_number DESC LIMIT 1) "
    "FROM operation_tasks AS task WHERE task.root_key=?1 AND task.operation_id=?2";

// Intent, family and priority words outside their vocabularies read as none:
// such a task is simply not the hydration asked about.
struct TaskFacts {
  std::optional<OperationIntent> intent;
  std::optional<ExecutorFamily> executor_family;
  std::optional<OperationLane> priority;
  std::int64_t identity_count = 0;
  std::optional<std::string> first_identity;
  std::optional<AttemptState> latest_state;  // none without an attempt
  std::optional<std::int64_t> latest_lease;
};

sql::Result<TaskFacts> task_facts_of(const sql::Row& row) {
  TaskFacts f;
  sql::RowColumns columns(row);
  columns.known_word(f.intent, operation_intent_from_word)
      .known_word(f.executor_family, executor_family_from_word)
      .known_word(f.priority, operation_lane_from_word);
  columns(f.identity_count)(f.first_identity).opt_word(f.latest_state, attempt_state_from_word)(f.latest_lease);
  return columns.finish(std::move(f));
}

}  // namespace

std::expected<Digest32, StoreError> hydration_fence_digest(const HydrationRequest& request, const FenceKey& key) {
  const std::uint64_t numbers[] = {request.lease_generation, request.link_identity_generation, request.revision,
                                   request.content_version, request.logical_size, request.authority_generation};
  for (auto n : numbers)
    if (!sql::fits_integer(n)) return std::unexpected(StoreError::invalid_input("hydration fence number out of range"));
  if (!fits_ranges(request.requested_ranges) || !fits_ranges(request.committed_ranges))
    return std::unexpected(StoreError::invalid_input("hydration fence range out of range"));
  // The lease's presence is the attempt binding; a lease beside "unbound"
  // would be a fact the fence could not cover.
  if (!request.bound_to_attempt && request.lease_generation != 0)
    return std::unexpected(StoreError::invalid_input("hydration fence lease without an attempt"));

  DigestWriter<Sha256> inner;
  inner.tag(hydration_fence_tag);
  inner.bytes(request.registration_tag);
  inner.framed_le(request.scope_id).framed_le(request.item_id).framed_le(request.content_fingerprint);
  inner.bytes(request.link_token.view());
  inner.u64_le(request.link_identity_generation).u64_le(request.revision);
  inner.u64_le(request.content_version).u64_le(request.logical_size).u64_le(request.authority_generation);
  // Two counter slots no request fills yet; they keep the number run fixed.
  inner.u64_le(0).u64_le(0);
  if (request.operation_id) {
    inner.u8(1).framed_le(*request.operation_id);
  } else {
    inner.u8(0);
  }
  if (request.bound_to_attempt) {
    inner.u8(1).u64_le(request.lease_generation);
  } else {
    inner.u8(0);
  }
  append_ranges(inner, request.requested_ranges);
  append_ranges(inner, request.committed_ranges);
  const Digest32 sealed = inner.finish();

  DigestWriter<Sha256> outer;
  outer.bytes(key.view()).bytes(sealed).bytes(key.view());
  return outer.finish();
}

std::expected<Digest32, StoreError> hydration_fence_digest(const HydrationRequest& request) {
  const auto key = process_fence_key();
  if (!key) return std::unexpected(StoreError::invalid_input("process fence key unavailable"));
  return hydration_fence_digest(request, *key);
}

std::expected<bool, StoreError> load_hydration_target_state(StateStore& store, const RootKey& root_key,
                                                            const HydrationRequest& request, AttemptState required) {
  auto fence = hydration_fence_digest(request);
  if (!fence) return std::unexpected(fence.error());
  // An altered request, or one sealed by another process, is simply not the
  // hydration the store knows about.
  if (*fence != request.fence_digest) return false;

  auto& conn = store.connection();
  auto item = conn.query_i64(target_item_sql,
                             {root_key.view(), request.item_id, request.scope_id, request.revision,
                              request.logical_size, request.content_fingerprint, request.link_token.bytes(),
                              request.link_identity_generation, request.authority_generation,
                              request.operation_id ? sql::Param(request.registration_tag) : sql::Param(sql::null)});
  if (!item) return std::unexpected(store_error_at(StoreOperation::load, item.error()));
  if (*item != 1) return false;

  if (!request.operation_id) return true;

  auto facts = conn.query_single_row(target_task_sql, {root_key.view(), *request.operation_id}, task_facts_of);
  if (!facts) {
    if (facts.error().is_no_rows()) return false;
    // A column of an unexpected class (an integer identity, a text lease) or
    // an unknown attempt state word.
    return std::unexpected(store_row_failure(StoreOperation::load, facts.error(), "hydrate_range task row"));
  }
  if (facts->identity_count < 0)
    return std::unexpected(StoreError::invalid_stored_data("hydrate_range task affected identities are not a list"));

  return facts->intent == OperationIntent::hydrate_range && facts->executor_family == ExecutorFamily::transfer &&
         facts->priority == OperationLane::p1_interactive && facts->identity_count == 1 &&
         facts->first_identity == request.item_id && facts->latest_state == required &&
         sql::fits_integer(request.lease_generation) &&
         facts->latest_lease == static_cast<std::int64_t>(request.lease_generation);
}

}  // namespace velmora::core
