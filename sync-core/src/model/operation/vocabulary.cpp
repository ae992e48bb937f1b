#include "model/operation/vocabulary.h"

#include <array>
#include <cstddef>

#include "model/word_table.h"

namespace velmora::core {
namespace {

constexpr std::array<std::string_view, 4> family_words = {"metadata", "platform", "transfer", "mutation"};

constexpr std::array<std::string_view, 5> lane_words = {"p0_deadline", "p1_interactive", "p2_safety",
                                                        "p3_user_mutation", "p4_background"};

constexpr std::array<std::string_view, 8> attempt_state_words = {
    "pending", "runnable", "running", "waiting_retry", "blocked", "succeeded", "terminal_failed", "cancelled"};

constexpr std::array<std::string_view, 18> failure_category_words = {
    "interrupted",
    "download_traffic_blocked",
    "offline",
    "retryable",
    "callback_lost",
    "reconcile_mutation",
    "namespace_changes_required",
    "namespace_restoration_required",
    "dependency",
    "local_collision",
    "quota",
    "permission",
    "persistently_open",
    "capability_disabled",
    "remote_metadata_invalidated",
    "remote_session_reset",
    "local_mutation_superseded",
    "directory_delete_cancelled"};

}  // namespace

// The intent words are the JSON vocabulary, kept in one place.
std::string_view word(OperationIntent intent) noexcept {
  return word_in(json::shape_of<OperationIntent>.names, intent);
}

std::optional<OperationIntent> operation_intent_from_word(std::string_view text) noexcept {
  return find_word<OperationIntent>(json::shape_of<OperationIntent>.names, text);
}

std::string_view word(ExecutorFamily family) noexcept { return word_in(family_words, family); }

std::optional<ExecutorFamily> executor_family_from_word(std::string_view text) noexcept {
  return find_word<ExecutorFamily>(family_words, text);
}

ExecutorFamily executor_family_of(OperationIntent intent) noexcept {
  switch (intent) {
    case OperationIntent::upsert_metadata:
    case OperationIntent::remove_metadata:
    case OperationIntent::resync_subtree:
    case OperationIntent::reconcile_local_observation:
    case OperationIntent::resolve_local_conflict:
      return ExecutorFamily::metadata;
    case OperationIntent::create_placeholder:
    case OperationIntent::apply_remote_placement:
    case OperationIntent::apply_remote_tombstone:
    case OperationIntent::dehydrate_residency:
    case OperationIntent::preserve_conflict:
      return ExecutorFamily::platform;
    case OperationIntent::hydrate_range:
    case OperationIntent::refresh_resident_content:
    case OperationIntent::upload_content:
      return ExecutorFamily::transfer;
    case OperationIntent::create_remote_folder:
    case OperationIntent::rename_remote_item:
    case OperationIntent::move_remote_item:
    case OperationIntent::delete_remote_item:
    case OperationIntent::reconcile_mutation:
      return ExecutorFamily::mutation;
  }
  return ExecutorFamily::metadata;
}

std::string_view word(OperationLane lane) noexcept { return word_in(lane_words, lane); }

std::optional<OperationLane> operation_lane_from_word(std::string_view text) noexcept {
  return find_word<OperationLane>(lane_words, text);
}

std::string_view word(AttemptState state) noexcept { return word_in(attempt_state_words, state); }

std::optional<AttemptState> attempt_state_from_word(std::string_view text) noexcept {
  return find_word<AttemptState>(attempt_state_words, text);
}

std::string_view word(AttemptFailureCategory category) noexcept { return word_in(failure_category_words, category); }

std::optional<AttemptFailureCategory> attempt_failure_category_from_word(std::string_view text) noexcept {
  if (auto c = find_word<AttemptFailureCategory>(failure_category_words, text)) return c;
  if (text == "preparation_transport_before_storage" || text == "source_invalidated_before_storage") {
    return AttemptFailureCategory::retryable;
  }
  if (text == "source_superseded_before_storage") return AttemptFailureCategory::local_mutation_superseded;
  return std::nullopt;
}

std::string_view word(OperationPayloadVariant v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < operation_payload_variant_names.size() ? operation_payload_variant_names[i] : "unknown";
}

}  // namespace velmora::core
