#include "model/operation/plan_task.h"

#include <array>
#include <cstddef>

#include "model/json/codec.h"
#include "model/operation/placeholder_guards.h"

namespace velmora::core {
namespace {

constexpr std::array<std::string_view, 9> plan_intent_words = {
    "upsert",         "remove",         "resync", "local", "create_placeholder", "refresh_resident_content",
    "apply_remote_placement", "apply_remote_tombstone", "dehydrate_residency"};

bool remote_apply_intent(PlanTaskIntent intent) noexcept {
  return intent == PlanTaskIntent::create_placeholder || intent == PlanTaskIntent::refresh_resident_content ||
         intent == PlanTaskIntent::apply_remote_placement || intent == PlanTaskIntent::apply_remote_tombstone;
}

template <class T>
std::expected<T, PlanTaskRefusal> read_column(std::string_view text) {
  auto value = json::read<T>(text);
  if (!value) return std::unexpected(PlanTaskRefusal::unreadable_column);
  return std::move(*value);
}

}  // namespace

std::string_view word(PlanTaskIntent intent) noexcept {
  const auto i = static_cast<std::size_t>(intent);
  return i < plan_intent_words.size() ? plan_intent_words[i] : "unknown";
}

std::optional<PlanTaskIntent> plan_task_intent_from_word(std::string_view text) noexcept {
  for (std::size_t i = 0; i < plan_intent_words.size(); ++i) {
    if (plan_intent_words[i] == text) return static_cast<PlanTaskIntent>(i);
  }
  return std::nullopt;
}

OperationIntent operation_intent_for(PlanTaskIntent intent) noexcept {
  switch (intent) {
    case PlanTaskIntent::upsert: return OperationIntent::upsert_metadata;
    case PlanTaskIntent::remove: return OperationIntent::remove_metadata;
    case PlanTaskIntent::resync: return OperationIntent::resync_subtree;
    case PlanTaskIntent::local: return OperationIntent::reconcile_local_observation;
    case PlanTaskIntent::create_placeholder: return OperationIntent::create_placeholder;
    case PlanTaskIntent::refresh_resident_content: return OperationIntent::refresh_resident_content;
    case PlanTaskIntent::apply_remote_placement: return OperationIntent::apply_remote_placement;
    case PlanTaskIntent::apply_remote_tombstone: return OperationIntent::apply_remote_tombstone;
    case PlanTaskIntent::dehydrate_residency: return OperationIntent::dehydrate_residency;
  }
  return OperationIntent::upsert_metadata;
}

std::string_view word(PlanTaskRefusal refusal) noexcept {
  switch (refusal) {
    case PlanTaskRefusal::payload_intent_mismatch: return "payload_intent_mismatch";
    case PlanTaskRefusal::missing_expected_revision: return "missing_expected_revision";
    case PlanTaskRefusal::guards_mismatch: return "guards_mismatch";
    case PlanTaskRefusal::unreadable_column: return "unreadable_column";
  }
  return "unknown";
}

std::expected<void, PlanTaskRefusal> validate_plan_task(const PlanTaskRecord& task) {
  if (task.payload.is_none()) {
    if (task.intent == PlanTaskIntent::create_placeholder) {
      return std::unexpected(PlanTaskRefusal::payload_intent_mismatch);
    }
    if (!task.guards.empty()) return std::unexpected(PlanTaskRefusal::guards_mismatch);
    return {};
  }
  if (task.payload.remote_apply() != nullptr) {
    if (!remote_apply_intent(task.intent)) return std::unexpected(PlanTaskRefusal::payload_intent_mismatch);
    if (!task.expected_revision) return std::unexpected(PlanTaskRefusal::missing_expected_revision);
    if (!task.guards.empty()) return std::unexpected(PlanTaskRefusal::guards_mismatch);
    return {};
  }
  const CreatePlaceholderTask& create = *task.payload.create_placeholder();
  if (task.intent != PlanTaskIntent::create_placeholder ||
      create.materialization_mode == PlaceholderMaterializationMode::restore_existing_exact_link) {
    return std::unexpected(PlanTaskRefusal::payload_intent_mismatch);
  }
  if (!task.expected_revision) return std::unexpected(PlanTaskRefusal::missing_expected_revision);
  if (!create_placeholder_task_fits(create, *task.expected_revision, task.guards)) {
    return std::unexpected(PlanTaskRefusal::guards_mismatch);
  }
  return {};
}

std::expected<PlanTaskColumns, PlanTaskRefusal> encode_plan_task_columns(const PlanTaskRecord& task) {
  if (auto valid = validate_plan_task(task); !valid) return std::unexpected(valid.error());
  PlanTaskColumns columns;
  columns.task_id = task.task_id;
  columns.causes = json::write(task.causes);
  columns.affected = json::write(task.affected);
  columns.preconditions = json::write(task.preconditions);
  columns.expected_revision = task.expected_revision;
  columns.intent = std::string(word(task.intent));
  columns.idempotency_key = task.idempotency_key;
  columns.payload = task_payload_column(task.payload);
  columns.guards = task_guards_column(task.guards);
  return columns;
}

std::expected<PlanTaskRecord, PlanTaskRefusal> decode_plan_task_columns(const PlanTaskColumns& columns) {
  PlanTaskRecord task;
  task.task_id = columns.task_id;
  auto causes = read_column<std::vector<std::string>>(columns.causes);
  if (!causes) return std::unexpected(causes.error());
  task.causes = std::move(*causes);
  auto affected = read_column<std::vector<std::string>>(columns.affected);
  if (!affected) return std::unexpected(affected.error());
  task.affected = std::move(*affected);
  auto preconditions = read_column<std::vector<std::string>>(columns.preconditions);
  if (!preconditions) return std::unexpected(preconditions.error());
  task.preconditions = std::move(*preconditions);
  task.expected_revision = columns.expected_revision;
  const auto intent = plan_task_intent_from_word(columns.intent);
  if (!intent) return std::unexpected(PlanTaskRefusal::unreadable_column);
  task.intent = *intent;
  task.idempotency_key = columns.idempotency_key;
  auto payload = task_payload_from_column(columns.payload);
  if (!payload) return std::unexpected(PlanTaskRefusal::unreadable_column);
  task.payload = std::move(*payload);
  auto guards = task_guards_from_column(columns.guards);
  if (!guards) return std::unexpected(PlanTaskRefusal::unreadable_column);
  task.guards = std::move(*guards);
  if (auto valid = validate_plan_task(task); !valid) return std::unexpected(valid.error());
  return task;
}

}  // namespace velmora::core
