#pragma once

// The front door of the operation journal: the checks every journal
// operation starts with (a bounded identifier; a registered root) and the one
// writer of operation tasks, which turns a batch of validated definitions
// into immutable task rows, a first attempt each, their dependency rows and,
// for uploads, their companion rows. A batch that repeats stored tasks is
// accepted when the repetition is the same operation and refused otherwise,
// so a planner may persist the same plan again after a crash.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/json/shape.h"
#include "model/operation/definition.h"
#include "model/operation/identifier.h"
#include "model/operation/payload.h"
#include "model/operation/vocabulary.h"
#include "model/remote_apply/vocabulary.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::size_t max_insert_batch = 512;

// The `payload` column of `operation_tasks`. SQL reads it by path
// ("$.execution_binding", "$.guards", "$.payload.TransferProgress..."), so
// the key names are a storage contract. An absent execution binding reads as
// durable.
struct StoredOperationPayloadDocument {
  OperationPayload payload;
  std::vector<RemoteApplyPrecondition> guards;
  OperationDurability execution_binding = OperationDurability::durable;

  friend bool operator==(const StoredOperationPayloadDocument&, const StoredOperationPayloadDocument&) = default;
};

constexpr auto json_shape(std::type_identity<StoredOperationPayloadDocument>) {
  using T = StoredOperationPayloadDocument;
  return json::record<T>("StoredPayload", json::field<&T::payload>("payload"), json::field<&T::guards>("guards"),
                         json::field<&T::execution_binding>("execution_binding", json::defaulted));
}
extern template struct json::ShapeCodec<StoredOperationPayloadDocument>;

// The text itself when it is at most 1024 bytes and not blank; otherwise the
// journal failure "invalid_operation".
std::expected<std::string, StoreError> validate_bounded_identifier(std::string text);
std::expected<std::string, StoreError> bounded_identifier_from_text(std::string_view text);

struct RegisteredRoot {
  RootKey root_key;
};

// A root that `sync_roots` holds; otherwise "missing_root", or "sqlite" at
// "read". The text form also refuses an unbounded key ("invalid_operation").
std::expected<RegisteredRoot, StoreError> ensure_root_registered(StateStore& store, RootKey root_key);
std::expected<RegisteredRoot, StoreError> resolve_registered_root_key(StateStore& store, std::string_view root_key);

// The three keys of the payload document in their order, compact.
std::string encode_payload_envelope(const OperationPayload& payload,
                                    std::span<const RemoteApplyPrecondition> guards,
                                    OperationDurability durability);

struct InsertOutcome {
  // Only for a batch of exactly one definition that was written or accepted
  // as a repetition.
  std::optional<std::string> operation_id;
  std::uint64_t inserted = 0;
  std::uint64_t replayed = 0;

  friend bool operator==(const InsertOutcome&, const InsertOutcome&) = default;
};

enum class PlanScope : std::uint8_t {
  operations_only,
  // The operations of a stored task plan: a dependency may name a task of
  // the plan that is not an operation yet.
  plan_tasks,
};

// No self-dependency and no cycle inside the batch ("dependency_cycle");
// every other dependency a stored task of the root, or with a plan id a task
// of that plan other than a placeholder creation ("unknown_dependency").
std::expected<void, StoreError> check_batch_dependencies(StateStore& store, const RootKey& root_key,
                                                         std::span<const OperationDefinition> definitions,
                                                         std::optional<std::string_view> plan_id);

// Writes the batch (at most 512 definitions) under one plan id, inside the
// caller's write transaction; it begins, commits and rolls back nothing. New
// tasks take consecutive `created_order` values after the root's largest and
// an attempt 0 "pending" ("runnable" for a process-local hydration
// callback). A definition that repeats its stored task writes nothing; one
// that reuses a stored operation id or idempotency key for another operation
// is "idempotency_fingerprint_mismatch". Every error ends the call and the
// caller rolls back.
std::expected<InsertOutcome, StoreError> insert_operation_task(StateStore& store, const RootKey& root_key,
                                                               std::string_view plan_id,
                                                               std::span<const OperationDefinition> definitions,
                                                               PlanScope scope = PlanScope::operations_only);

// The root's whole stored dependency graph: well-formed rows between tasks
// of the root and no cycle; otherwise "invalid_stored_data".
std::expected<void, StoreError> check_dependency_graph(StateStore& store, const RootKey& root_key);

}  // namespace velmora::core
