#pragma once

// A connection's callback path without a platform connection: the lanes, the
// ingress and the callback context the platform would hand back, with the
// replies recorded at the completion port (the process boundary).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broken_invariant.h"
#include "callback/callback_ingress.h"
#include "callback/platform_callbacks.h"
#include "raw/api/cloud_files.h"
#include "support/manual_clock.h"

namespace velmora::windows::test {

struct SentReply {
  std::int64_t connection_key = 0;
  std::int64_t transfer_key = 0;
  std::int64_t request_key = 0;
  CallbackReply reply;
};

class RecordingCompletionPort final : public CallbackCompletionPort {
 public:
  bool execute_operation(std::int64_t connection_key, std::int64_t transfer_key, std::int64_t request_key,
                         const CallbackReply& reply) override {
    const std::lock_guard lock(mutex_);
    if (reply.tag == ReplyTag::nothing) return false;
    if (break_next_) {
      break_next_ = false;
      broken_invariant("reply reached a port in a broken state");
    }
    sent_.push_back({connection_key, transfer_key, request_key, reply});
    if (failures_ > 0) {
      --failures_;
      return true;
    }
    return false;
  }
  bool report_progress(std::int64_t, std::int64_t, std::int64_t total, std::int64_t completed) override {
    const std::lock_guard lock(mutex_);
    progress_.emplace_back(total, completed);
    return false;
  }
  std::vector<SentReply> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> progress() const {
    const std::lock_guard lock(mutex_);
    return progress_;
  }
  void fail_next(int count) {
    const std::lock_guard lock(mutex_);
    failures_ = count;
  }
  // The next reply meets a broken invariant below the dispatcher.
  void break_next() {
    const std::lock_guard lock(mutex_);
    break_next_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentReply> sent_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
  int failures_ = 0;
  bool break_next_ = false;
};

struct IngressFixture {
  explicit IngressFixture(std::uint64_t generation = 7)
      : clock(manual_clock()),
        lanes(std::make_shared<CallbackLanes>(CallbackRegistry::priority_capacity, CallbackRegistry::lower_capacity)),
        port(std::make_shared<RecordingCompletionPort>()),
        ingress(CallbackIngress::create(lanes, port, generation, clock)) {
    context.ingress = ingress;
    context.root_components = PathComponents{"Data", "Sync"};
    context.identity_cell = std::make_shared<ConnectionIdentityCell>();
  }

  // The application's next request, priority lane first; none when there is
  // none or the connection state lock is held elsewhere.
  std::optional<CallbackRequest> next_request(bool priority_only) {
    auto taken = ingress->take_next_request(priority_only);
    return taken ? *taken : std::nullopt;
  }

  std::size_t registry_entries() {
    const std::lock_guard lock(lanes->registry_lock);
    return lanes->registry.entry_count();
  }
  std::uint64_t counted(std::uint8_t severity, std::uint32_t code, CallbackKind kind) {
    std::uint64_t total = 0;
    for (const auto& d : ingress->take_diagnostics())
      if (d.key == DiagnosticKey{severity, code, windows::code(kind)}) total += d.count;
    return total;
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<CallbackLanes> lanes;
  std::shared_ptr<RecordingCompletionPort> port;
  std::shared_ptr<CallbackIngress> ingress;
  CallbackContext context;
};

// One platform callback, built by hand the way the platform fills it.
struct PlatformCallback {
  explicit PlatformCallback(CallbackContext& context, std::vector<std::uint8_t> file_identity = {0x56, 0x4c, 1, 2})
      : identity(std::move(file_identity)) {
    info.StructSize = sizeof(win::CF_CALLBACK_INFO);
    info.ConnectionKey.Internal = 0x1111;
    info.CallbackContext = &context;
    info.VolumeGuidName = volume.c_str();
    info.FileId = win::large_integer(77);
    info.FileSize = win::large_integer(3 * 1048576);
    info.FileIdentity = identity.data();
    info.FileIdentityLength = static_cast<win::DWORD>(identity.size());
    const std::int64_t key = next_key.fetch_add(2);
    info.TransferKey = win::large_integer(key);
    info.RequestKey = win::large_integer(key + 1);
    params.ParamSize = sizeof(win::CF_CALLBACK_PARAMETERS);
  }
  PlatformCallback(const PlatformCallback&) = delete;

  PlatformCallback& fetch(std::int64_t offset, std::int64_t length) {
    params.FetchData.RequiredFileOffset = win::large_integer(offset);
    params.FetchData.RequiredLength = win::large_integer(length);
    return *this;
  }
  PlatformCallback& from_process(win::DWORD pid) {
    process.StructSize = sizeof(win::CF_PROCESS_INFO);
    process.ProcessId = pid;
    info.ProcessInfo = &process;
    return *this;
  }
  PlatformCallback& rename_to(std::u16string path, win::DWORD flags) {
    target = std::move(path);
    params.Rename.Flags = flags;
    params.Rename.TargetPath = target.c_str();
    return *this;
  }

  inline static std::atomic<std::int64_t> next_key{1000};
  std::vector<std::uint8_t> identity;
  std::u16string volume = u"\\\\?\\Volume{5e1f0000-0000-0000-0000-000000000001}";
  std::u16string target;
  win::CF_PROCESS_INFO process{};
  win::CF_CALLBACK_INFO info{};
  win::CF_CALLBACK_PARAMETERS params{};
};

}  // namespace velmora::windows::test
