#pragma once

// Words the store keeps in text columns for local objects and preserved
// copies, and the digest that names a local observation task. The words and
// the digest bytes are a storage contract: SQL compares them directly.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::core {

enum class LocalObjectLifecycle : std::uint8_t { present = 0, missing = 1, replaced = 2, recovery_only = 3 };
std::string_view word(LocalObjectLifecycle lifecycle) noexcept;
std::optional<LocalObjectLifecycle> parse_local_object_lifecycle(std::string_view text) noexcept;

enum class LocalObjectDirtyState : std::uint8_t {
  clean = 0,
  dirty = 1,
  delete_pending = 2,
  awaiting_server_scan = 3,
  awaiting_remote_echo = 4,
  blocked = 5,
};
std::string_view word(LocalObjectDirtyState state) noexcept;
std::optional<LocalObjectDirtyState> parse_local_object_dirty_state(std::string_view text) noexcept;

// The `failure_category` words of a preserved copy's checkpoint.
enum class PreservationFailureCategory : std::uint8_t {
  cancelled = 0,
  source_read_failed = 1,
  destination_write_failed = 2,
  destination_flush_failed = 3,
  recovery_area_unavailable = 4,
  source_changed = 5,
  destination_collision = 6,
  access_or_space_unavailable = 7,
  verification_failed = 8,
  scope_policy_not_fenced = 9,
  stale_action = 10,
  platform_unavailable = 11,
  platform_operation_failed = 12,
};
std::string_view preservation_failure_category_text(PreservationFailureCategory category) noexcept;
std::optional<PreservationFailureCategory> parse_preservation_failure_category(std::string_view text) noexcept;

// SHA-256 over the 39-byte tag "sync-client/local-observation-task/v1\0"
// (backslash and zero, no NUL) and both parts with big-endian lengths, as
// lower-case hex. A recovery inspection's event id is
// "recovery-inspection-" followed by this text.
std::string local_observation_task_digest(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second);

}  // namespace velmora::core
