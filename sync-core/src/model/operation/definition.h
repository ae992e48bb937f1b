#pragma once

// An operation as planned: what it is for, which events caused it, which
// identities it touches, what it expects and must find true, what it carries,
// what must finish before it, and the key that makes planning it twice
// harmless. Every definition is made by one builder with a fixed order of
// checks, so a stored operation that no longer passes them cannot be loaded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "model/operation/payload.h"
#include "model/operation/vocabulary.h"
#include "model/operation/encoded_range.h"
#include "model/operation/plan_task.h"
#include "model/remote_apply/vocabulary.h"

namespace velmora::core {

inline constexpr std::size_t max_source_event_ids = 512;
inline constexpr std::size_t max_affected_identities = 512;
inline constexpr std::size_t max_preconditions = 128;
inline constexpr std::size_t max_dependencies = 128;
inline constexpr std::size_t max_payload_document_bytes = 65'536;

// The refusal of the builders: the first that the fixed order of checks meets.
enum class OperationDefinitionError : std::uint8_t {
  blank_operation_id = 0,
  invalid_source_events = 1,
  blank_affected_identity = 2,
  blank_idempotency_key = 3,
  self_dependency = 4,
  duplicate_dependency = 5,
  missing_affected_identities = 6,
  executor_family_mismatch = 7,
  invalid_payload = 8,
  limit_exceeded = 9,
};

std::string_view word(OperationDefinitionError error) noexcept;

// What a planner hands to the builder.
struct OperationDefinitionParts {
  std::string operation_id;
  std::vector<std::string> source_event_ids;
  std::vector<std::string> affected_identities;
  std::optional<std::uint64_t> expected_revision;
  std::vector<std::string> preconditions;
  OperationIntent intent = OperationIntent::upsert_metadata;
  OperationPayload payload;
  std::vector<RemoteApplyPrecondition> guards;
  std::vector<std::string> dependencies;
  OperationLane priority = OperationLane::p4_background;
  std::uint64_t generation = 0;
  std::string idempotency_key;
  std::optional<ExecutorFamily> stated_family;  // checked against the intent's when given
  OperationDurability durability = OperationDurability::durable;
};

// A validated, immutable definition. The executor family follows from the
// intent; the plan id travels beside the definition, not in it.
class OperationDefinition {
 public:
  const std::string& operation_id() const noexcept { return operation_id_; }
  const std::vector<std::string>& source_event_ids() const noexcept { return source_event_ids_; }
  const std::vector<std::string>& affected_identities() const noexcept { return affected_identities_; }
  const std::optional<std::uint64_t>& expected_revision() const noexcept { return expected_revision_; }
  const std::vector<std::string>& preconditions() const noexcept { return preconditions_; }
  const std::vector<RemoteApplyPrecondition>& guards() const noexcept { return guards_; }
  const OperationPayload& payload() const noexcept { return payload_; }
  const std::vector<std::string>& dependencies() const noexcept { return dependencies_; }
  const std::string& idempotency_key() const noexcept { return idempotency_key_; }
  std::uint64_t generation() const noexcept { return generation_; }
  OperationDurability durability() const noexcept { return durability_; }
  OperationLane priority() const noexcept { return priority_; }
  OperationIntent intent() const noexcept { return intent_; }
  ExecutorFamily executor_family() const noexcept { return executor_family_of(intent_); }

  friend bool operator==(const OperationDefinition&, const OperationDefinition&) = default;

 private:
  OperationDefinition() = default;
  friend OperationDefinition with_durability(OperationDefinition definition, OperationDurability durability);
  friend std::expected<OperationDefinition, OperationDefinitionError> build_operation_definition(
      OperationDefinitionParts parts);

  std::string operation_id_;
  std::vector<std::string> source_event_ids_;
  std::vector<std::string> affected_identities_;
  std::optional<std::uint64_t> expected_revision_;
  std::vector<std::string> preconditions_;
  std::vector<RemoteApplyPrecondition> guards_;
  OperationPayload payload_;
  std::vector<std::string> dependencies_;
  std::string idempotency_key_;
  std::uint64_t generation_ = 0;
  OperationDurability durability_ = OperationDurability::durable;
  OperationLane priority_ = OperationLane::p4_background;
  OperationIntent intent_ = OperationIntent::upsert_metadata;
};

// The same definition with another execution binding: a callback-bound
// operation must not outlive the process that planned it.
OperationDefinition with_durability(OperationDefinition definition, OperationDurability durability);

// Takes ownership of every part; a refusal releases them all.
std::expected<OperationDefinition, OperationDefinitionError> build_operation_definition(OperationDefinitionParts parts);

// For callers holding the operation id and idempotency key as borrowed texts
// (they are copied first); always builds with no guards.
std::expected<OperationDefinition, OperationDefinitionError> build_operation_definition_from_text(
    std::string_view operation_id, std::string_view idempotency_key, std::vector<std::string> source_event_ids,
    std::vector<std::string> affected_identities, std::optional<std::uint64_t> expected_revision,
    std::vector<std::string> preconditions, OperationIntent intent, OperationPayload payload,
    std::vector<std::string> dependencies, OperationLane priority, std::uint64_t generation,
    std::optional<ExecutorFamily> stated_family);

// The size limits, in their order: the counts and the two identifier lengths,
// then every list entry's length, then the JSON array [payload, guards]
// (at most 65536 bytes; one that cannot be written is an invalid payload).
std::expected<void, OperationDefinitionError> validate_operation_definition_limits(
    std::string_view operation_id, std::string_view idempotency_key, std::span<const std::string> source_event_ids,
    std::span<const std::string> affected_identities, std::span<const std::string> preconditions,
    const OperationPayload& payload, std::span<const RemoteApplyPrecondition> guards,
    std::span<const std::string> dependencies);

// Which payloads and guards each intent accepts; anything else is an invalid
// payload.
std::expected<void, OperationDefinitionError> check_intent_payload_guards(
    OperationIntent intent, std::optional<std::uint64_t> expected_revision, const OperationPayload& payload,
    std::span<const RemoteApplyPrecondition> guards);

// A conflict payload, or a local conflict resolution, agrees with the
// definition's identities, revision, generation and dependencies; any other
// payload passes.
std::expected<void, OperationDefinitionError> check_conflict_operation_bindings(
    OperationIntent intent, std::optional<std::uint64_t> expected_revision,
    std::span<const std::string> affected_identities, std::uint64_t generation,
    std::span<const std::string> dependencies, const OperationPayload& payload);

// Sorted by start then end, with overlapping or touching ranges merged; an
// empty or inverted range refuses the whole list.
std::expected<std::vector<EncodedRange>, OperationDefinitionError> normalize_byte_ranges(
    std::vector<EncodedRange> ranges);

// The operation a planned task becomes: the task's own id, causes, affected
// identities, preconditions, guards, revision and key, its payload under
// Metadata, the background lane and the plan's generation, depending on the
// operation its payload names (a placeholder's parent, a remote apply's
// predecessor).
std::expected<OperationDefinition, OperationDefinitionError> operation_definition_from_plan_item(
    PlanTaskRecord task, std::uint64_t plan_generation);

}  // namespace velmora::core
