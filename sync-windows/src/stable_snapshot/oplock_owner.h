#pragma once

// A read oplock held on a source handle while a stable snapshot reads it.
// The oplock is a pending overlapped request; one thread,
// "upload-oplock-owner", issues it and then only waits until the snapshot
// lets it go, while the snapshot itself polls the request from wherever it
// runs. Another party's first write to the file (or byte-range lock on it)
// breaks the oplock, not its open for writing, and every later poll answers
// "read_cache_lost".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <thread>

#include "raw/api/api.h"
#include "stable_snapshot/snapshot_hook.h"

namespace velmora::windows {

namespace oplock_detail {
struct ReleaseSlot;
}

class OplockGuard {
 public:
  OplockGuard(OplockGuard&& other) noexcept;
  OplockGuard& operator=(OplockGuard&&) = delete;
  OplockGuard(const OplockGuard&) = delete;
  OplockGuard& operator=(const OplockGuard&) = delete;
  // Cancels a pending request and waits for it, joins the owner thread,
  // closes the event. The file handle is borrowed and stays open.
  ~OplockGuard();

  // 255 while the oplock holds, 1 ("read_cache_lost") once it broke, 2
  // ("access_unavailable") when the request cannot be read or ended in
  // anything but a proper break. Never blocks.
  std::uint8_t poll_break();
  // Cancels the pending request, waits for it to end and lets the owner
  // thread go.
  void cancel_request();

  bool pending() const noexcept { return pending_; }

 private:
  friend std::expected<OplockGuard, SnapshotFailureCategory> request_read_oplock(win::HANDLE file,
                                                                                 std::shared_ptr<SnapshotHook> hook);
  friend std::expected<OplockGuard, SnapshotFailureCategory> spawn_oplock_owner(win::HANDLE file,
                                                                                std::shared_ptr<SnapshotHook> hook);
  OplockGuard(win::HANDLE file, win::HANDLE event, std::shared_ptr<SnapshotHook> hook);
  void emit(SnapshotStage stage, std::optional<SnapshotFailureCategory> category,
            std::optional<SnapshotFailureReason> reason = std::nullopt);
  void release_owner();

  struct OwnerLink {
    std::shared_ptr<oplock_detail::ReleaseSlot> release;
    std::thread thread;
  };
  std::optional<OwnerLink> owner_;
  // On the heap so the guard can move between threads while the platform
  // holds pointers into them.
  std::unique_ptr<win::REQUEST_OPLOCK_INPUT_BUFFER> input_;
  std::unique_ptr<win::REQUEST_OPLOCK_OUTPUT_BUFFER> output_;
  std::unique_ptr<win::OVERLAPPED> overlapped_;
  std::shared_ptr<SnapshotHook> hook_;
  win::HANDLE file_ = nullptr;
  win::HANDLE event_ = nullptr;
  bool pending_ = false;
};

// Runs on the owner thread: issues the request on `file`; the guard has no
// owner link.
std::expected<OplockGuard, SnapshotFailureCategory> request_read_oplock(win::HANDLE file,
                                                                        std::shared_ptr<SnapshotHook> hook);
// Starts the owner thread and blocks until it has issued the request; the
// guard returned holds the thread, which ends when the guard is released.
std::expected<OplockGuard, SnapshotFailureCategory> spawn_oplock_owner(win::HANDLE file,
                                                                       std::shared_ptr<SnapshotHook> hook);

}  // namespace velmora::windows
