#pragma once

// Every step of a stable snapshot (open, oplock, read, hash, rewind,
// revalidate, cancel) tells the caller's hook what it does; the recording
// hook keeps the first failure, which is how an upload learns afterwards why
// its source was refused.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

namespace velmora::windows {

enum class SnapshotStage : std::uint8_t { open = 0, oplock = 1, hash = 2, read = 3, rewind = 4, revalidate = 5, cancel = 6 };
std::string_view word(SnapshotStage stage) noexcept;

// Every step answers 255 (go on) or one of these.
enum class SnapshotFailureCategory : std::uint8_t {
  superseded = 0,
  read_cache_lost = 1,
  access_unavailable = 2,
  cancelled = 3,
  restart_required = 4,
};
inline constexpr std::uint8_t snapshot_go_on = 255;
// A category as the byte the steps answer with.
constexpr std::uint8_t category_byte(SnapshotFailureCategory category) { return static_cast<std::uint8_t>(category); }
namespace snapshot_byte {
inline constexpr std::uint8_t superseded = category_byte(SnapshotFailureCategory::superseded);
inline constexpr std::uint8_t access_unavailable = category_byte(SnapshotFailureCategory::access_unavailable);
inline constexpr std::uint8_t cancelled = category_byte(SnapshotFailureCategory::cancelled);
}  // namespace snapshot_byte
std::string_view word(SnapshotFailureCategory category) noexcept;

enum class SnapshotFailureReason : std::uint8_t {
  oplock_break = 0,
  oplock_inspection,
  root_inspection,
  root_identity,
  root_class,
  root_placement,
  candidate_inspection,
  candidate_identity,
  candidate_creation,
  candidate_modified,
  candidate_size,
  candidate_usn,
  candidate_class,
  candidate_placement,
  candidate_outside_root,
  parent_inspection,
  parent_identity,
  parent_creation,
  parent_class,
  parent_kind,
  parent_placement,
  expected_leaf,
  writer_binding,
  short_read,
  stream_geometry,
  stream_checksum,
};
inline constexpr std::uint8_t snapshot_failure_reason_count = 26;
std::string_view word(SnapshotFailureReason reason) noexcept;

struct SnapshotStepEvent {
  SnapshotStage stage = SnapshotStage::open;
  std::optional<SnapshotFailureCategory> category;
  std::optional<SnapshotFailureReason> reason;
  friend bool operator==(const SnapshotStepEvent&, const SnapshotStepEvent&) = default;
};

// The completion of a pending read-oplock request; the level fields are
// present only when the output came back whole.
struct OplockCompletionEvent {
  bool output_valid = false;
  std::optional<std::uint8_t> original_level;
  std::optional<std::uint8_t> new_level;
  std::optional<std::uint8_t> flags;
  std::optional<bool> original_read_cache;
  std::optional<bool> new_read_cache;
  std::optional<bool> acknowledgement_required;
  std::optional<bool> modes_provided;
  std::uint8_t completion_status = 0;  // 0 completed, 1 aborted, 2 in progress, 3 failed
  SnapshotFailureCategory category = SnapshotFailureCategory::access_unavailable;
  SnapshotStage stage = SnapshotStage::oplock;
  SnapshotFailureReason reason = SnapshotFailureReason::oplock_break;
  friend bool operator==(const OplockCompletionEvent&, const OplockCompletionEvent&) = default;
};

using SnapshotEvent = std::variant<SnapshotStepEvent, OplockCompletionEvent>;
// A completion event always reports a failure.
bool is_failure(const SnapshotEvent& event) noexcept;

class SnapshotHook {
 public:
  virtual ~SnapshotHook() = default;
  // Called from any thread, also while a shared upload source holds its lock.
  virtual void observe(const SnapshotEvent& event) = 0;
};

std::shared_ptr<SnapshotHook> new_noop_hook();

class RecordingHook final : public SnapshotHook {
 public:
  static std::shared_ptr<RecordingHook> create(std::shared_ptr<SnapshotHook> inner);
  // The first failure is kept; every event goes on to the inner hook.
  void observe(const SnapshotEvent& event) override;
  std::optional<SnapshotEvent> first_failure() const;

 private:
  explicit RecordingHook(std::shared_ptr<SnapshotHook> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<SnapshotHook> inner_;
  mutable std::mutex mutex_;
  std::optional<SnapshotEvent> first_failure_;
};

}  // namespace velmora::windows
