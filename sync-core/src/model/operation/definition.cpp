#include "model/operation/definition.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <unordered_set>

#include "model/json/writer.h"
#include "model/operation/identifier.h"
#include "model/operation/payload_checks.h"
#include "model/operation/placeholder_guards.h"

namespace velmora::core {
namespace {

using Error = OperationDefinitionError;
using Checked = std::expected<void, Error>;

constexpr std::size_t max_hydration_ranges = 2;

// JSON text must be UTF-8; a text that is not cannot be written into the
// stored payload document.
bool is_utf8(std::string_view text) noexcept {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool any_too_long(std::span<const std::string> texts) noexcept {
  return std::any_of(texts.begin(), texts.end(),
                     [](const std::string& t) { return t.size() > max_identifier_bytes; });
}

Checked refuse() { return std::unexpected(Error::invalid_payload); }

Checked require(bool condition) {
  if (!condition) return refuse();
  return {};
}

// The Metadata task of a payload, if that is its variant.
const TaskPayload* metadata_task(const OperationPayload& payload) noexcept {
  const auto* metadata = std::get_if<MetadataPayload>(&payload);
  return metadata != nullptr ? &metadata->task : nullptr;
}

bool is_remote_apply(const OperationPayload& payload, std::initializer_list<RemoteApplyTaskEffect> effects) noexcept {
  const TaskPayload* task = metadata_task(payload);
  if (task == nullptr || task->remote_apply() == nullptr) return false;
  return std::find(effects.begin(), effects.end(), task->remote_apply()->effect) != effects.end();
}

const TransferProgressPayload* transfer_progress(const OperationPayload& payload) noexcept {
  return std::get_if<TransferProgressPayload>(&payload);
}

bool snapshot_or_unknown_total(const OperationPayload& payload) noexcept {
  const auto* progress = transfer_progress(payload);
  return progress != nullptr && (std::holds_alternative<SnapshotProgress>(*progress) ||
                                 std::holds_alternative<UnknownTotalProgress>(*progress));
}

Checked check_create_placeholder(std::optional<std::uint64_t> expected_revision, const OperationPayload& payload,
                                 std::span<const RemoteApplyPrecondition> guards) {
  const TaskPayload* task = metadata_task(payload);
  if (const auto* bound = std::get_if<PlaceholderMaterializationPayload>(&payload)) task = &bound->task;
  if (task == nullptr || task->create_placeholder() == nullptr || !expected_revision) return refuse();
  return require(create_placeholder_task_fits(*task->create_placeholder(), *expected_revision, guards));
}

Checked check_hydration(std::optional<std::uint64_t> expected_revision, const OperationPayload& payload) {
  const auto* progress = transfer_progress(payload);
  if (progress == nullptr || !expected_revision) return refuse();
  if (std::holds_alternative<UnknownTotalProgress>(*progress)) return {};
  const auto* hydration = std::get_if<HydrationProgress>(progress);
  if (hydration == nullptr || hydration->requested_ranges.empty() ||
      hydration->requested_ranges.size() > max_hydration_ranges) {
    return refuse();
  }
  auto merged = normalize_byte_ranges(hydration->requested_ranges);
  if (!merged) return std::unexpected(merged.error());
  return {};
}

Checked check_reconcile_local_observation(const OperationPayload& payload) {
  if (const TaskPayload* task = metadata_task(payload)) return require(task->is_none());
  if (const auto* plan = std::get_if<EncodedPayload>(&payload)) return require(validate_encoded_payload(*plan));
  if (const auto* restoration = std::get_if<NamespaceRestorationV1>(&payload)) {
    return require(namespace_restoration_is_complete(*restoration));
  }
  if (const auto* cancellation = std::get_if<EncodedCancellation>(&payload)) {
    return require(validate_encoded_cancellation(*cancellation));
  }
  return refuse();
}

Checked check_upload(std::optional<std::uint64_t> expected_revision, const OperationPayload& payload) {
  if (!expected_revision) return refuse();
  if (const auto* upload = std::get_if<UploadContentPayloadV1>(&payload)) {
    return require(*expected_revision == upload->expected_revision && validate_upload_content_payload(*upload));
  }
  return require(snapshot_or_unknown_total(payload));
}

bool identities_are(std::span<const std::string> affected, const ConflictOperationPayload& source) {
  return affected.size() == 2 && affected[0] == source.original_item_id && affected[1] == source.local_object_id;
}

}  // namespace

std::string_view word(OperationDefinitionError error) noexcept {
  switch (error) {
    case Error::blank_operation_id: return "blank_operation_id";
    case Error::invalid_source_events: return "invalid_source_events";
    case Error::blank_affected_identity: return "blank_affected_identity";
    case Error::blank_idempotency_key: return "blank_idempotency_key";
    case Error::self_dependency: return "self_dependency";
    case Error::duplicate_dependency: return "duplicate_dependency";
    case Error::missing_affected_identities: return "missing_affected_identities";
    case Error::executor_family_mismatch: return "executor_family_mismatch";
    case Error::invalid_payload: return "invalid_payload";
    case Error::limit_exceeded: return "limit_exceeded";
  }
  return "unknown";
}

std::expected<void, OperationDefinitionError> validate_operation_definition_limits(
    std::string_view operation_id, std::string_view idempotency_key, std::span<const std::string> source_event_ids,
    std::span<const std::string> affected_identities, std::span<const std::string> preconditions,
    const OperationPayload& payload, std::span<const RemoteApplyPrecondition> guards,
    std::span<const std::string> dependencies) {
  if (operation_id.size() > max_identifier_bytes || dependencies.size() > max_dependencies ||
      preconditions.size() > max_preconditions || affected_identities.size() > max_affected_identities ||
      source_event_ids.size() > max_source_event_ids || idempotency_key.size() > max_identifier_bytes) {
    return std::unexpected(Error::limit_exceeded);
  }
  if (any_too_long(source_event_ids) || any_too_long(affected_identities) || any_too_long(dependencies) ||
      any_too_long(preconditions)) {
    return std::unexpected(Error::limit_exceeded);
  }
  // Measured as the journal stores them: one array of the payload and the guards.
  json::Writer w;
  w.begin_array();
  json::write(w, payload);
  json::write(w, std::vector<RemoteApplyPrecondition>(guards.begin(), guards.end()));
  w.end_array();
  if (!is_utf8(w.text())) return std::unexpected(Error::invalid_payload);
  if (w.text().size() > max_payload_document_bytes) return std::unexpected(Error::limit_exceeded);
  return {};
}

std::expected<void, OperationDefinitionError> check_intent_payload_guards(
    OperationIntent intent, std::optional<std::uint64_t> expected_revision, const OperationPayload& payload,
    std::span<const RemoteApplyPrecondition> guards) {
  // Only a placeholder creation carries guards.
  if (intent == OperationIntent::create_placeholder) return check_create_placeholder(expected_revision, payload, guards);
  if (!guards.empty()) return refuse();

  using Effect = RemoteApplyTaskEffect;
  switch (intent) {
    case OperationIntent::upsert_metadata:
    case OperationIntent::remove_metadata:
    case OperationIntent::resync_subtree: {
      const TaskPayload* task = metadata_task(payload);
      return require(task != nullptr && task->is_none());
    }
    case OperationIntent::reconcile_local_observation:
      return check_reconcile_local_observation(payload);
    case OperationIntent::hydrate_range:
      return check_hydration(expected_revision, payload);
    case OperationIntent::refresh_resident_content:
      return require(expected_revision.has_value() &&
                     (is_remote_apply(payload, {Effect::refresh_resident}) || snapshot_or_unknown_total(payload)));
    case OperationIntent::apply_remote_placement:
      return require(expected_revision.has_value() &&
                     is_remote_apply(payload, {Effect::update_online_only, Effect::invalidate_online_only,
                                               Effect::relocate_same_link}));
    case OperationIntent::apply_remote_tombstone:
      return require(expected_revision.has_value() && is_remote_apply(payload, {Effect::remove_same_link}));
    case OperationIntent::dehydrate_residency:
      return require(expected_revision.has_value() && is_remote_apply(payload, {Effect::dehydrate_residency}));
    case OperationIntent::preserve_conflict:
      return require(std::holds_alternative<ConflictOperationPayload>(payload));
    case OperationIntent::resolve_local_conflict: {
      const auto* resolution = std::get_if<LocalConflictResolutionV1>(&payload);
      return require(resolution != nullptr && resolution->source.mode == ConflictPayloadMode::local_only &&
                     validate_conflict_operation_payload(resolution->source) &&
                     is_sized_text(resolution->preservation_operation_id));
    }
    case OperationIntent::upload_content:
      return check_upload(expected_revision, payload);
    case OperationIntent::create_remote_folder:
    case OperationIntent::rename_remote_item:
    case OperationIntent::move_remote_item:
    case OperationIntent::delete_remote_item: {
      const auto* handoff = std::get_if<MutationEchoHandoffV1>(&payload);
      return require(handoff != nullptr && handoff->version == 1 &&
                     is_bounded_identifier(handoff->source_operation_id));
    }
    case OperationIntent::reconcile_mutation:
      // Settled from the mutation's echo; never planned as an operation of its own.
      return refuse();
    case OperationIntent::create_placeholder:
      break;
  }
  return refuse();
}

std::expected<void, OperationDefinitionError> check_conflict_operation_bindings(
    OperationIntent intent, std::optional<std::uint64_t> expected_revision,
    std::span<const std::string> affected_identities, std::uint64_t generation,
    std::span<const std::string> dependencies, const OperationPayload& payload) {
  if (const auto* conflict = std::get_if<ConflictOperationPayload>(&payload);
      conflict != nullptr && intent == OperationIntent::preserve_conflict) {
    if (!validate_conflict_operation_payload(*conflict) || !identities_are(affected_identities, *conflict)) {
      return refuse();
    }
    if (expected_revision != conflict->pending_revision || generation != conflict->lifecycle_generation) {
      return refuse();
    }
    // A later generation waits for the one before it, except that a local-only
    // family has no remote effect to wait for.
    if (conflict->lifecycle_generation <= 1) return require(dependencies.empty());
    return require(dependencies.size() == 1 ||
                   (dependencies.empty() && conflict->mode == ConflictPayloadMode::local_only));
  }
  if (const auto* resolution = std::get_if<LocalConflictResolutionV1>(&payload);
      resolution != nullptr && intent == OperationIntent::resolve_local_conflict &&
      resolution->source.mode == ConflictPayloadMode::local_only) {
    const ConflictOperationPayload& source = resolution->source;
    if (!validate_conflict_operation_payload(source) || !is_sized_text(resolution->preservation_operation_id)) {
      return refuse();
    }
    if (expected_revision != source.pending_revision || !identities_are(affected_identities, source) ||
        generation != source.lifecycle_generation) {
      return refuse();
    }
    return require(dependencies.size() == 1 && dependencies[0] == resolution->preservation_operation_id);
  }
  return {};
}

std::expected<std::vector<EncodedRange>, OperationDefinitionError> normalize_byte_ranges(
    std::vector<EncodedRange> ranges) {
  if (std::any_of(ranges.begin(), ranges.end(), [](const EncodedRange& r) { return r.start >= r.end_exclusive; })) {
    return std::unexpected(Error::invalid_payload);
  }
  std::sort(ranges.begin(), ranges.end(), [](const EncodedRange& a, const EncodedRange& b) {
    return a.start != b.start ? a.start < b.start : a.end_exclusive < b.end_exclusive;
  });
  std::vector<EncodedRange> merged;
  for (const EncodedRange& r : ranges) {
    if (!merged.empty() && r.start <= merged.back().end_exclusive) {
      merged.back().end_exclusive = std::max(merged.back().end_exclusive, r.end_exclusive);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::expected<OperationDefinition, OperationDefinitionError> build_operation_definition(OperationDefinitionParts p) {
  if (is_blank(p.operation_id)) return std::unexpected(Error::blank_operation_id);
  if (p.source_event_ids.empty() ||
      std::any_of(p.source_event_ids.begin(), p.source_event_ids.end(),
                  [](const std::string& id) { return is_blank(id); })) {
    return std::unexpected(Error::invalid_source_events);
  }
  if (is_blank(p.idempotency_key)) return std::unexpected(Error::blank_idempotency_key);
  // A local observation may be reconciled before it names any identity.
  if (p.affected_identities.empty() && p.intent != OperationIntent::reconcile_local_observation) {
    return std::unexpected(Error::missing_affected_identities);
  }
  if (std::any_of(p.affected_identities.begin(), p.affected_identities.end(),
                  [](const std::string& id) { return is_blank(id); })) {
    return std::unexpected(Error::blank_affected_identity);
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(p.dependencies.size());
  for (const std::string& dependency : p.dependencies) {
    if (dependency == p.operation_id) return std::unexpected(Error::self_dependency);
    if (!seen.insert(dependency).second) return std::unexpected(Error::duplicate_dependency);
  }
  if (p.stated_family && *p.stated_family != executor_family_of(p.intent)) {
    return std::unexpected(Error::executor_family_mismatch);
  }
  if (auto limits = validate_operation_definition_limits(p.operation_id, p.idempotency_key, p.source_event_ids,
                                                         p.affected_identities, p.preconditions, p.payload, p.guards,
                                                         p.dependencies);
      !limits) {
    return std::unexpected(limits.error());
  }
  if (auto fit = check_intent_payload_guards(p.intent, p.expected_revision, p.payload, p.guards); !fit) {
    return std::unexpected(fit.error());
  }
  if (auto bound = check_conflict_operation_bindings(p.intent, p.expected_revision, p.affected_identities,
                                                     p.generation, p.dependencies, p.payload);
      !bound) {
    return std::unexpected(bound.error());
  }

  OperationDefinition d;
  d.operation_id_ = std::move(p.operation_id);
  d.source_event_ids_ = std::move(p.source_event_ids);
  d.affected_identities_ = std::move(p.affected_identities);
  d.expected_revision_ = p.expected_revision;
  d.preconditions_ = std::move(p.preconditions);
  d.guards_ = std::move(p.guards);
  d.payload_ = std::move(p.payload);
  d.dependencies_ = std::move(p.dependencies);
  d.idempotency_key_ = std::move(p.idempotency_key);
  d.generation_ = p.generation;
  d.durability_ = p.durability;
  d.priority_ = p.priority;
  d.intent_ = p.intent;
  return d;
}

std::expected<OperationDefinition, OperationDefinitionError> build_operation_definition_from_text(
    std::string_view operation_id, std::string_view idempotency_key, std::vector<std::string> source_event_ids,
    std::vector<std::string> affected_identities, std::optional<std::uint64_t> expected_revision,
    std::vector<std::string> preconditions, OperationIntent intent, OperationPayload payload,
    std::vector<std::string> dependencies, OperationLane priority, std::uint64_t generation,
    std::optional<ExecutorFamily> stated_family) {
  OperationDefinitionParts parts;
  parts.operation_id = std::string(operation_id);
  parts.idempotency_key = std::string(idempotency_key);
  parts.source_event_ids = std::move(source_event_ids);
  parts.affected_identities = std::move(affected_identities);
  parts.expected_revision = expected_revision;
  parts.preconditions = std::move(preconditions);
  parts.intent = intent;
  parts.payload = std::move(payload);
  parts.dependencies = std::move(dependencies);
  parts.priority = priority;
  parts.generation = generation;
  parts.stated_family = stated_family;
  return build_operation_definition(std::move(parts));
}

std::expected<OperationDefinition, OperationDefinitionError> operation_definition_from_plan_item(
    PlanTaskRecord task, std::uint64_t plan_generation) {
  OperationDefinitionParts parts;
  if (const auto* create = task.payload.create_placeholder(); create != nullptr && create->parent_operation_id) {
    parts.dependencies.push_back(*create->parent_operation_id);
  } else if (const auto* apply = task.payload.remote_apply(); apply != nullptr && apply->depends_on_operation_id) {
    parts.dependencies.push_back(*apply->depends_on_operation_id);
  }
  parts.operation_id = std::move(task.task_id);
  parts.source_event_ids = std::move(task.causes);
  parts.affected_identities = std::move(task.affected);
  parts.preconditions = std::move(task.preconditions);
  parts.guards = std::move(task.guards);
  parts.expected_revision = task.expected_revision;
  parts.intent = operation_intent_for(task.intent);
  parts.idempotency_key = std::move(task.idempotency_key);
  parts.payload = OperationPayload{MetadataPayload{std::move(task.payload)}};
  parts.priority = OperationLane::p4_background;
  parts.generation = plan_generation;
  return build_operation_definition(std::move(parts));
}

OperationDefinition with_durability(OperationDefinition definition, OperationDurability durability) {
  definition.durability_ = durability;
  return definition;
}

}  // namespace velmora::core
