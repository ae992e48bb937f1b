#include "stable_snapshot/oplock_owner.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

namespace velmora::windows {

namespace oplock_detail {

// A channel of capacity one between the owner thread and the requester.
template <class T>
class OneSlot {
 public:
  // False when the receiver is gone; the value is dropped then.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      slot_.emplace(std::move(value));
    }
    ready_.notify_all();
    return true;
  }
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_gone_ = true;
    }
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
  }
  // Blocks until a value arrives or the sender is gone (nothing then).
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return slot_.has_value() || sender_gone_; });
    return std::exchange(slot_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> slot_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

struct ReleaseSlot : OneSlot<bool> {
  // Set when the owner thread ended in a failure.
  std::atomic<bool> failed{false};
};

}  // namespace oplock_detail

namespace {

using oplock_detail::OneSlot;
using oplock_detail::ReleaseSlot;
using Reply = std::expected<OplockGuard, SnapshotFailureCategory>;

constexpr std::uint8_t status_completed = 0;
constexpr std::uint8_t status_aborted = 1;
constexpr std::uint8_t status_in_progress = 2;
constexpr std::uint8_t status_failed = 3;

void emit_to(SnapshotHook* hook, SnapshotStage stage, std::optional<SnapshotFailureCategory> category,
             std::optional<SnapshotFailureReason> reason) {
  if (hook != nullptr) hook->observe(SnapshotEvent{SnapshotStepEvent{stage, category, reason}});
}

std::uint8_t completion_status(bool succeeded, win::DWORD error) {
  if (succeeded || error == win::ERROR_SUCCESS) return status_completed;
  if (error == win::ERROR_OPERATION_ABORTED) return status_aborted;
  if (error == win::ERROR_IO_INCOMPLETE || error == win::ERROR_IO_PENDING) return status_in_progress;
  return status_failed;
}

void run_owner(win::HANDLE file, std::shared_ptr<SnapshotHook> hook, std::shared_ptr<OneSlot<Reply>> reply,
               std::shared_ptr<ReleaseSlot> release) {
  try {
    win::SetThreadDescription(win::GetCurrentThread(), u"upload-oplock-owner");
    Reply result = request_read_oplock(file, std::move(hook));
    const bool granted = result.has_value();
    // When the requester is gone the dropped guard cancels its own request.
    const bool delivered = reply->send(std::move(result));
    reply->close_sender();
    if (!delivered || !granted) return;
    release->receive();
  } catch (...) {
    release->failed = true;
    reply->close_sender();
  }
}

}  // namespace

OplockGuard::OplockGuard(win::HANDLE file, win::HANDLE event, std::shared_ptr<SnapshotHook> hook)
    : input_(std::make_unique<win::REQUEST_OPLOCK_INPUT_BUFFER>()),
      output_(std::make_unique<win::REQUEST_OPLOCK_OUTPUT_BUFFER>()),
      overlapped_(std::make_unique<win::OVERLAPPED>()),
      hook_(std::move(hook)),
      file_(file),
      event_(event) {
  input_->StructureVersion = win::REQUEST_OPLOCK_CURRENT_VERSION;
  input_->StructureLength = sizeof(win::REQUEST_OPLOCK_INPUT_BUFFER);
  input_->RequestedOplockLevel = win::OPLOCK_LEVEL_CACHE_READ;
  input_->Flags = win::REQUEST_OPLOCK_INPUT_FLAG_REQUEST;
  *output_ = {};
  *overlapped_ = {};
  overlapped_->hEvent = event_;
}

OplockGuard::OplockGuard(OplockGuard&& other) noexcept
    : owner_(std::exchange(other.owner_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      overlapped_(std::move(other.overlapped_)),
      hook_(std::move(other.hook_)),
      file_(other.file_),
      event_(std::exchange(other.event_, nullptr)),
      pending_(std::exchange(other.pending_, false)) {}

OplockGuard::~OplockGuard() {
  cancel_request();
  if (event_ != nullptr) win::CloseHandle(event_);
}

void OplockGuard::emit(SnapshotStage stage, std::optional<SnapshotFailureCategory> category,
                       std::optional<SnapshotFailureReason> reason) {
  emit_to(hook_.get(), stage, category, reason);
}

std::uint8_t OplockGuard::poll_break() {
  const win::DWORD waited = win::WaitForSingleObject(event_, 0);
  if (waited == win::WAIT_TIMEOUT) return snapshot_go_on;
  if (waited != win::WAIT_OBJECT_0) {
    emit(SnapshotStage::oplock, SnapshotFailureCategory::access_unavailable, SnapshotFailureReason::oplock_inspection);
    cancel_request();
    return static_cast<std::uint8_t>(SnapshotFailureCategory::access_unavailable);
  }
  win::DWORD bytes = 0;
  const bool succeeded = win::GetOverlappedResult(file_, overlapped_.get(), &bytes, win::FALSE) != win::FALSE;
  const std::uint8_t status = completion_status(succeeded, succeeded ? win::ERROR_SUCCESS : win::GetLastError());
  pending_ = status == status_in_progress;

  OplockCompletionEvent event;
  event.completion_status = status;
  const win::REQUEST_OPLOCK_OUTPUT_BUFFER& out = *output_;
  // The output is read only once the request has completed.
  event.output_valid = status == status_completed && bytes == sizeof(win::REQUEST_OPLOCK_OUTPUT_BUFFER) &&
                       out.StructureVersion == win::REQUEST_OPLOCK_CURRENT_VERSION &&
                       out.StructureLength == sizeof(win::REQUEST_OPLOCK_OUTPUT_BUFFER) &&
                       out.OriginalOplockLevel <= 7 && out.NewOplockLevel <= 7 && out.Flags <= 7;
  if (event.output_valid) {
    event.original_level = static_cast<std::uint8_t>(out.OriginalOplockLevel);
    event.new_level = static_cast<std::uint8_t>(out.NewOplockLevel);
    event.flags = static_cast<std::uint8_t>(out.Flags);
    event.original_read_cache = (out.OriginalOplockLevel & win::OPLOCK_LEVEL_CACHE_READ) != 0;
    event.new_read_cache = (out.NewOplockLevel & win::OPLOCK_LEVEL_CACHE_READ) != 0;
    event.acknowledgement_required = (out.Flags & win::REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED) != 0;
    event.modes_provided = (out.Flags & win::REQUEST_OPLOCK_OUTPUT_FLAG_MODES_PROVIDED) != 0;
  }
  // Only a read oplock that lost its read caching is a break; anything else
  // means the oplock can no longer be watched.
  const bool broke = event.output_valid && *event.original_read_cache && !*event.new_read_cache;
  event.category = broke ? SnapshotFailureCategory::read_cache_lost : SnapshotFailureCategory::access_unavailable;
  if (hook_) hook_->observe(SnapshotEvent{event});
  // A read oplock breaking to none needs no acknowledgement.
  return static_cast<std::uint8_t>(event.category);
}

void OplockGuard::cancel_request() {
  if (pending_) {
    emit(SnapshotStage::cancel, std::nullopt);
    win::CancelIoEx(file_, overlapped_.get());
    win::DWORD bytes = 0;
    win::GetOverlappedResult(file_, overlapped_.get(), &bytes, win::TRUE);
    pending_ = false;
    emit(SnapshotStage::oplock, SnapshotFailureCategory::cancelled);
  }
  release_owner();
}

void OplockGuard::release_owner() {
  if (!owner_) return;
  OwnerLink owner = std::move(*owner_);
  owner_.reset();
  owner.release->send(true);
  owner.thread.join();
  if (owner.release->failed) {
    emit(SnapshotStage::oplock, SnapshotFailureCategory::access_unavailable, SnapshotFailureReason::oplock_inspection);
  }
  owner.release->close_sender();
}

std::expected<OplockGuard, SnapshotFailureCategory> request_read_oplock(win::HANDLE file,
                                                                        std::shared_ptr<SnapshotHook> hook) {
  emit_to(hook.get(), SnapshotStage::oplock, std::nullopt, std::nullopt);
  const win::HANDLE event = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  if (event == nullptr) {
    emit_to(hook.get(), SnapshotStage::oplock, SnapshotFailureCategory::access_unavailable, std::nullopt);
    return std::unexpected(SnapshotFailureCategory::access_unavailable);
  }
  OplockGuard guard(file, event, std::move(hook));
  const win::BOOL issued =
      win::DeviceIoControl(file, win::FSCTL_REQUEST_OPLOCK, guard.input_.get(), sizeof(win::REQUEST_OPLOCK_INPUT_BUFFER),
                           guard.output_.get(), sizeof(win::REQUEST_OPLOCK_OUTPUT_BUFFER), nullptr,
                           guard.overlapped_.get());
  const win::DWORD error = issued ? win::ERROR_SUCCESS : win::GetLastError();
  if (issued || error == win::ERROR_IO_PENDING || error == win::ERROR_SUCCESS) {
    guard.pending_ = true;
    return guard;
  }
  guard.emit(SnapshotStage::oplock, SnapshotFailureCategory::access_unavailable, SnapshotFailureReason::oplock_inspection);
  return std::unexpected(SnapshotFailureCategory::access_unavailable);
}

std::expected<OplockGuard, SnapshotFailureCategory> spawn_oplock_owner(win::HANDLE file,
                                                                       std::shared_ptr<SnapshotHook> hook) {
  auto reply = std::make_shared<OneSlot<Reply>>();
  auto release = std::make_shared<ReleaseSlot>();
  std::thread thread;
  try {
    thread = std::thread(run_owner, file, hook, reply, release);
  } catch (const std::system_error&) {
    emit_to(hook.get(), SnapshotStage::oplock, SnapshotFailureCategory::access_unavailable,
            SnapshotFailureReason::oplock_inspection);
    return std::unexpected(SnapshotFailureCategory::access_unavailable);
  }
  std::optional<Reply> got = reply->receive();
  reply->close_receiver();
  if (!got || !got->has_value()) {
    const SnapshotFailureCategory category = got ? got->error() : SnapshotFailureCategory::access_unavailable;
    release->close_sender();
    thread.join();
    emit_to(hook.get(), SnapshotStage::oplock, category, SnapshotFailureReason::oplock_inspection);
    return std::unexpected(category);
  }
  OplockGuard guard = std::move(**got);
  guard.owner_ = OplockGuard::OwnerLink{std::move(release), std::move(thread)};
  return guard;
}

}  // namespace velmora::windows
