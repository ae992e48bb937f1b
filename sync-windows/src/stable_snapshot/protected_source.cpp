#include "stable_snapshot/protected_source.h"

#include <limits>
#include <utility>

#include "broken_invariant.h"

namespace velmora::windows {

namespace {

using snapshot_byte::superseded;

std::optional<SnapshotFailureCategory> as_category(std::uint8_t value) {
  if (value == snapshot_go_on) return std::nullopt;
  return static_cast<SnapshotFailureCategory>(value);
}

}  // namespace

// ---- read slot ----

ReadSlot::ReadSlot(win::HANDLE file, win::HANDLE event, std::uint64_t offset)
    : file_(file), event_(event), overlapped_(std::make_unique<win::OVERLAPPED>()) {
  *overlapped_ = {};
  overlapped_->u.s.Offset = static_cast<win::DWORD>(offset & 0xFFFF'FFFFu);
  overlapped_->u.s.OffsetHigh = static_cast<win::DWORD>(offset >> 32);
  overlapped_->hEvent = event_;
}

std::optional<ReadSlot> ReadSlot::open(win::HANDLE file, std::uint64_t offset) {
  const win::HANDLE event = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  if (event == nullptr) return std::nullopt;
  return ReadSlot(file, event, offset);
}

ReadSlot::ReadSlot(ReadSlot&& other) noexcept
    : file_(other.file_),
      event_(std::exchange(other.event_, nullptr)),
      overlapped_(std::move(other.overlapped_)),
      pending_(std::exchange(other.pending_, false)) {}

ReadSlot::~ReadSlot() {
  cancel();
  if (event_ != nullptr) win::CloseHandle(event_);
}

void ReadSlot::cancel() {
  if (!pending_) return;
  win::CancelIoEx(file_, overlapped_.get());
  win::DWORD bytes = 0;
  win::GetOverlappedResult(file_, overlapped_.get(), &bytes, win::TRUE);
  pending_ = false;
}

// ---- protected source ----

ProtectedSource::ProtectedSource(std::unique_ptr<SnapshotSource> opened, UploadSourceExpectation expectation,
                                 OplockGuard guard, std::shared_ptr<RecordingHook> hook)
    : opened_(std::move(opened)), expectation_(std::move(expectation)), hook_(std::move(hook)), guard_(std::move(guard)) {}

std::expected<ProtectedSource, SnapshotFailureCategory> open_protected_source(std::unique_ptr<SnapshotSource> opened,
                                                                              UploadSourceExpectation expectation,
                                                                              std::shared_ptr<RecordingHook> hook) {
  opened->set_failure_observer(hook);
  auto guard = spawn_oplock_owner(opened->source_handle(), hook);
  if (!guard) return std::unexpected(guard.error());
  return ProtectedSource(std::move(opened), std::move(expectation), std::move(*guard), std::move(hook));
}

std::uint8_t ProtectedSource::revalidate() {
  if (const std::uint8_t polled = guard_.poll_break(); polled != snapshot_go_on) return polled;
  // The re-check tells the attached hook itself which step failed.
  auto fresh = opened_->revalidate_reporting();
  if (!fresh) {
    guard_.cancel_request();
    return superseded;
  }
  if (expectation_matches(expectation_, *fresh)) return snapshot_go_on;
  hook_->observe(SnapshotEvent{SnapshotStepEvent{SnapshotStage::revalidate, SnapshotFailureCategory::superseded,
                                                 SnapshotFailureReason::writer_binding}});
  guard_.cancel_request();
  return superseded;
}

std::expected<std::uint32_t, SnapshotFailureCategory> ProtectedSource::read(std::span<std::uint8_t> buffer) {
  if (const std::uint8_t checked = revalidate(); checked != snapshot_go_on) {
    return std::unexpected(static_cast<SnapshotFailureCategory>(checked));
  }
  auto slot = ReadSlot::open(opened_->source_handle(), offset_);
  if (!slot) return std::unexpected(SnapshotFailureCategory::access_unavailable);
  ensure(buffer.size() <= std::numeric_limits<win::DWORD>::max(), "a protected read asks at most 4 GiB");
  const auto length = static_cast<win::DWORD>(buffer.size());
  const win::BOOL started = win::ReadFile(opened_->source_handle(), buffer.data(), length, nullptr, slot->overlapped());
  if (!started && win::GetLastError() != win::ERROR_IO_PENDING) {
    return std::unexpected(SnapshotFailureCategory::access_unavailable);
  }
  slot->set_pending(true);
  win::DWORD count = 0;
  const win::BOOL done = win::GetOverlappedResult(opened_->source_handle(), slot->overlapped(), &count, win::TRUE);
  slot->set_pending(false);
  if (!done) return std::unexpected(SnapshotFailureCategory::access_unavailable);
  std::uint64_t next = 0;
  if (__builtin_add_overflow(offset_, count, &next)) return std::unexpected(SnapshotFailureCategory::access_unavailable);
  offset_ = next;
  return count;
}

std::uint8_t ProtectedSource::rewind() {
  if (const std::uint8_t checked = revalidate(); checked != snapshot_go_on) return checked;
  offset_ = 0;
  return revalidate();
}

// ---- protected reader ----

ProtectedReader::ProtectedReader(ProtectedSource source, std::shared_ptr<RecordingHook> hook, std::uint64_t size)
    : source_(std::move(source)),
      hook_(std::move(hook)),
      buffer_(snapshot_read_capacity, 0),
      size_(size),
      remaining_(size) {}

void ProtectedReader::emit(SnapshotStage stage) {
  hook_->observe(SnapshotEvent{SnapshotStepEvent{stage, std::nullopt, std::nullopt}});
}

void ProtectedReader::record(SnapshotStage stage, std::uint8_t category, std::optional<SnapshotFailureReason> reason) {
  hook_->observe(SnapshotEvent{SnapshotStepEvent{stage, as_category(category), reason}});
}

std::uint8_t ProtectedReader::checked(SnapshotStage stage, std::uint8_t result) {
  if (result != snapshot_go_on) record(stage, result);
  return result;
}

std::uint8_t ProtectedReader::revalidate() {
  emit(SnapshotStage::revalidate);
  return checked(SnapshotStage::revalidate, source_.revalidate());
}

std::uint8_t ProtectedReader::rewind() {
  emit(SnapshotStage::rewind);
  return checked(SnapshotStage::rewind, source_.rewind());
}

std::uint8_t ProtectedReader::restart() {
  for (auto step : {&ProtectedReader::revalidate, &ProtectedReader::rewind, &ProtectedReader::revalidate}) {
    if (const std::uint8_t result = (this->*step)(); result != snapshot_go_on) return result;
  }
  remaining_ = size_;
  position_ = 0;
  finished_ = false;
  return snapshot_go_on;
}

void ProtectedReader::fail_geometry() {
  finished_ = true;
  record(SnapshotStage::read, superseded, SnapshotFailureReason::stream_geometry);
}

std::expected<ReaderChunk, SnapshotFailureCategory> ProtectedReader::next_chunk() {
  if (finished_) return ReaderChunk{};
  if (const std::uint8_t result = revalidate(); result != snapshot_go_on) {
    return std::unexpected(static_cast<SnapshotFailureCategory>(result));
  }
  if (remaining_ == 0) {
    finished_ = true;
    return ReaderChunk{};
  }
  emit(SnapshotStage::read);
  const auto asked = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), remaining_));
  auto count = source_.read(std::span<std::uint8_t>(buffer_.data(), asked));
  if (!count) {
    record(SnapshotStage::read, category_byte(count.error()));
    return std::unexpected(count.error());
  }
  if (*count == 0 || *count > asked) {
    finished_ = true;
    record(SnapshotStage::read, superseded,
           *count == 0 ? SnapshotFailureReason::short_read : SnapshotFailureReason::stream_geometry);
    return std::unexpected(SnapshotFailureCategory::superseded);
  }
  std::uint64_t next = 0;
  if (__builtin_add_overflow(position_, *count, &next)) {
    finished_ = true;
    record(SnapshotStage::read, superseded);
    return std::unexpected(SnapshotFailureCategory::superseded);
  }
  remaining_ -= *count;
  position_ = next;
  return ReaderChunk{std::span<const std::uint8_t>(buffer_.data(), *count)};
}

}  // namespace velmora::windows
