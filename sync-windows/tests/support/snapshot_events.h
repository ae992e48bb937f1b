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
#include "sim/machine.h"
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

// Another process opens `path` for writing and writes its first byte back
// unchanged: an open for writing alone leaves a read oplock standing, the
// write is what breaks it. The writer's handle, for the caller to close.
inline win::HANDLE write_elsewhere(winsim::Machine& sim, std::u16string_view path) {
  const win::HANDLE writer = sim.open_as(7001, path, win::GENERIC_READ | win::GENERIC_WRITE, all_sharing);
  char first = 0;
  win::DWORD done = 0;
  win::OVERLAPPED at{};
  if (writer != win::INVALID_HANDLE_VALUE && win::ReadFile(writer, &first, 1, &done, &at)) {
    win::OVERLAPPED again{};
    win::WriteFile(writer, &first, 1, &done, &again);
  }
  return writer;
}

// Another process takes a byte-range lock on the first byte of `path`, as a
// program does before it writes: that breaks a read oplock without changing
// the file. The handle, for the caller to close (the lock ends with it).
inline win::HANDLE lock_elsewhere(winsim::Machine& sim, std::u16string_view path) {
  const win::HANDLE locker = sim.open_as(7001, path, win::GENERIC_READ | win::GENERIC_WRITE, all_sharing);
  win::OVERLAPPED at{};
  if (locker != win::INVALID_HANDLE_VALUE) win::LockFileEx(locker, win::LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  return locker;
}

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
