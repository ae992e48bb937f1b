#include "model/operation/stored_words.h"

#include <array>

#include "model/digest.h"
#include "model/word_table.h"

namespace velmora::core {

namespace {

constexpr std::array<std::string_view, 4> lifecycle_words = {"present", "missing", "replaced", "recovery_only"};
constexpr std::array<std::string_view, 6> dirty_state_words = {
    "clean", "dirty", "delete_pending", "awaiting_server_scan", "awaiting_remote_echo", "blocked"};
constexpr std::array<std::string_view, 13> preservation_failure_words = {
    "cancelled",          "source_read_failed",          "destination_write_failed", "destination_flush_failed",
    "recovery_area_unavailable", "source_changed",       "destination_collision",    "access_or_space_unavailable",
    "verification_failed", "scope_policy_not_fenced",    "stale_action",             "platform_unavailable",
    "platform_operation_failed"};

// "sync-client/local-observation-task/v1" then a backslash and "0".
constexpr std::string_view observation_task_tag = "sync-client/local-observation-task/v1\\0";
static_assert(observation_task_tag.size() == 39);

}  // namespace

std::string_view word(LocalObjectLifecycle lifecycle) noexcept { return word_in(lifecycle_words, lifecycle); }
std::optional<LocalObjectLifecycle> parse_local_object_lifecycle(std::string_view text) noexcept {
  return find_word<LocalObjectLifecycle>(lifecycle_words, text);
}

std::string_view word(LocalObjectDirtyState state) noexcept { return word_in(dirty_state_words, state); }
std::optional<LocalObjectDirtyState> parse_local_object_dirty_state(std::string_view text) noexcept {
  return find_word<LocalObjectDirtyState>(dirty_state_words, text);
}

std::string_view preservation_failure_category_text(PreservationFailureCategory category) noexcept {
  return word_in(preservation_failure_words, category);
}
std::optional<PreservationFailureCategory> parse_preservation_failure_category(std::string_view text) noexcept {
  return find_word<PreservationFailureCategory>(preservation_failure_words, text);
}

std::string local_observation_task_digest(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
  Sha256Writer w;
  w.tag(observation_task_tag).framed_be(first).framed_be(second);
  return hex_lower(w.finish());
}

}  // namespace velmora::core
