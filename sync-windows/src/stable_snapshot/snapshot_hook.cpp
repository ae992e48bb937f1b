#include "stable_snapshot/snapshot_hook.h"

#include <array>

namespace velmora::windows {

namespace {

constexpr std::array<std::string_view, 7> stage_words{"open", "oplock", "hash", "read", "rewind", "revalidate", "cancel"};
constexpr std::array<std::string_view, 5> category_words{"superseded", "read_cache_lost", "access_unavailable",
                                                         "cancelled", "restart_required"};
constexpr std::array<std::string_view, snapshot_failure_reason_count> reason_words{
    "oplock_break",         "oplock_inspection",   "root_inspection",    "root_identity",
    "root_class",           "root_placement",      "candidate_inspection", "candidate_identity",
    "candidate_creation",   "candidate_modified",  "candidate_size",     "candidate_usn",
    "candidate_class",      "candidate_placement", "candidate_outside_root", "parent_inspection",
    "parent_identity",      "parent_creation",     "parent_class",       "parent_kind",
    "parent_placement",     "expected_leaf",       "writer_binding",     "short_read",
    "stream_geometry",      "stream_checksum"};

class NoopHook final : public SnapshotHook {
 public:
  void observe(const SnapshotEvent&) override {}
};

}  // namespace

std::string_view word(SnapshotStage stage) noexcept { return stage_words[static_cast<std::size_t>(stage)]; }
std::string_view word(SnapshotFailureCategory category) noexcept {
  return category_words[static_cast<std::size_t>(category)];
}
std::string_view word(SnapshotFailureReason reason) noexcept { return reason_words[static_cast<std::size_t>(reason)]; }

bool is_failure(const SnapshotEvent& event) noexcept {
  if (const auto* step = std::get_if<SnapshotStepEvent>(&event)) return step->category.has_value();
  return true;
}

std::shared_ptr<SnapshotHook> new_noop_hook() { return std::make_shared<NoopHook>(); }

std::shared_ptr<RecordingHook> RecordingHook::create(std::shared_ptr<SnapshotHook> inner) {
  return std::shared_ptr<RecordingHook>(new RecordingHook(inner ? std::move(inner) : new_noop_hook()));
}

void RecordingHook::observe(const SnapshotEvent& event) {
  if (is_failure(event)) {
    std::lock_guard lock(mutex_);
    if (!first_failure_) first_failure_ = event;
  }
  inner_->observe(event);
}

std::optional<SnapshotEvent> RecordingHook::first_failure() const {
  std::lock_guard lock(mutex_);
  return first_failure_;
}

}  // namespace velmora::windows
