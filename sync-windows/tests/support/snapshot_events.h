#pragma once

// A hook that keeps every snapshot event, a count of the live threads that
// carry the oplock owner's name, and source bytes for snapshot tests.

#include <dirent.h>

#include <fstream>
#include <mutex>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "raw/api/api.h"
#include "stable_snapshot/snapshot_hook.h"

namespace velmora::windows::test {

class EventLog final : public SnapshotHook {
 public:
  void observe(const SnapshotEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<SnapshotEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<SnapshotStepEvent> steps() const {
    std::vector<SnapshotStepEvent> out;
    for (const auto& e : events()) {
      if (const auto* step = std::get_if<SnapshotStepEvent>(&e)) out.push_back(*step);
    }
    return out;
  }
  std::vector<OplockCompletionEvent> completions() const {
    std::vector<OplockCompletionEvent> out;
    for (const auto& e : events()) {
      if (const auto* done = std::get_if<OplockCompletionEvent>(&e)) out.push_back(*done);
    }
    return out;
  }
  bool saw(const SnapshotStepEvent& wanted) const {
    for (const auto& step : steps()) {
      if (step == wanted) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SnapshotEvent> events_;
};

// Linux keeps the first 15 bytes of a thread's name.
inline int oplock_owner_threads() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "upload-oplock-o") ++count;
  }
  ::closedir(tasks);
  return count;
}

inline SnapshotStepEvent step(SnapshotStage stage, std::optional<SnapshotFailureCategory> category = std::nullopt,
                              std::optional<SnapshotFailureReason> reason = std::nullopt) {
  return SnapshotStepEvent{stage, category, reason};
}

inline constexpr win::DWORD all_sharing = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes that differ from MiB to MiB, so a part read twice or out of order
// shows in its digest.
inline std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 1'048'576) & 0xFF);
  return out;
}

}  // namespace velmora::windows::test
