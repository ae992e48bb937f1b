#pragma once

// An upload reads its source several times (the checksum pass, then every
// part it sends, again after a retry). A protected source is the opened item
// bound to the identity the upload expects and held under a read oplock;
// every read first checks both. The protected reader adds a 1 MiB buffer, the
// declared size and the record of its first failure.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "raw/api/api.h"
#include "stable_snapshot/oplock_owner.h"
#include "stable_snapshot/snapshot_binding.h"
#include "stable_snapshot/snapshot_hook.h"
#include "stable_snapshot/snapshot_source.h"

namespace velmora::windows {

inline constexpr std::uint32_t snapshot_read_capacity = 1'048'576;

// One overlapped read: its OVERLAPPED on the heap at the read offset, and a
// manual-reset event of its own.
class ReadSlot {
 public:
  static std::optional<ReadSlot> open(win::HANDLE file, std::uint64_t offset);
  ReadSlot(ReadSlot&& other) noexcept;
  ReadSlot& operator=(ReadSlot&&) = delete;
  // Cancels a pending read and waits for it, then closes the event.
  ~ReadSlot();

  void cancel();
  win::OVERLAPPED* overlapped() { return overlapped_.get(); }
  win::HANDLE event() const { return event_; }
  void set_pending(bool pending) { pending_ = pending; }

 private:
  ReadSlot(win::HANDLE file, win::HANDLE event, std::uint64_t offset);
  win::HANDLE file_ = nullptr;
  win::HANDLE event_ = nullptr;
  std::unique_ptr<win::OVERLAPPED> overlapped_;
  bool pending_ = false;
};

class ProtectedSource {
 public:
  ProtectedSource(ProtectedSource&&) noexcept = default;
  ProtectedSource& operator=(ProtectedSource&&) = delete;

  // 255 while the oplock holds and the item is still the expected file.
  std::uint8_t revalidate();
  // Bytes read at the current offset, at most `buffer.size()`.
  std::expected<std::uint32_t, SnapshotFailureCategory> read(std::span<std::uint8_t> buffer);
  std::uint8_t rewind();

  std::uint64_t offset() const noexcept { return offset_; }
  const FileIdentity& identity() const { return opened_->source_identity(); }

 private:
  friend std::expected<ProtectedSource, SnapshotFailureCategory> open_protected_source(
      std::unique_ptr<SnapshotSource> opened, UploadSourceExpectation expectation,
      std::shared_ptr<RecordingHook> hook);
  ProtectedSource(std::unique_ptr<SnapshotSource> opened, UploadSourceExpectation expectation, OplockGuard guard,
                  std::shared_ptr<RecordingHook> hook);

  // Declared so that the guard goes first (its request cancelled and its
  // thread joined) while the source handle is still open.
  std::unique_ptr<SnapshotSource> opened_;
  UploadSourceExpectation expectation_;
  std::shared_ptr<RecordingHook> hook_;
  OplockGuard guard_;
  std::uint64_t offset_ = 0;
};

std::expected<ProtectedSource, SnapshotFailureCategory> open_protected_source(std::unique_ptr<SnapshotSource> opened,
                                                                              UploadSourceExpectation expectation,
                                                                              std::shared_ptr<RecordingHook> hook);

// A chunk is a view into the reader's buffer, valid until the next call; an
// empty optional is the end of the data.
using ReaderChunk = std::optional<std::span<const std::uint8_t>>;

class ProtectedReader {
 public:
  ProtectedReader(ProtectedSource source, std::shared_ptr<RecordingHook> hook, std::uint64_t size);

  std::expected<ReaderChunk, SnapshotFailureCategory> next_chunk();
  std::uint8_t revalidate();
  std::uint8_t rewind();
  // Back to offset 0 with the whole size to read, when the source still
  // revalidates.
  std::uint8_t restart();
  // The data did not fit the expected boundaries: finished, and recorded as
  // (read, superseded, stream_geometry).
  void fail_geometry();
  // Records (stage, category) as this reader's failure (255: no category)
  // and tells the caller's hook.
  void record(SnapshotStage stage, std::uint8_t category,
              std::optional<SnapshotFailureReason> reason = std::nullopt);

  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t remaining() const noexcept { return remaining_; }
  bool finished() const noexcept { return finished_; }
  const std::shared_ptr<RecordingHook>& hook() const { return hook_; }

 private:
  void emit(SnapshotStage stage);
  std::uint8_t checked(SnapshotStage stage, std::uint8_t result);

  ProtectedSource source_;
  std::shared_ptr<RecordingHook> hook_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t size_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t position_ = 0;
  bool finished_ = false;
};

}  // namespace velmora::windows
