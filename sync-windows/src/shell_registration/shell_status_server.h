#pragma once

// The custom-state handler of the sync root, served by the running program
// as a COM local server: one thread of ours registers the handler's class
// object, Explorer creates handler instances through it on COM's own
// threads, and each instance answers the download-issue state (state 2) for
// a path when the caller's predicate says the path's downloads are stopped.
// The COM objects reach the shared state only through weak references, so a
// server that is gone yields CO_E_SERVER_STOPPING or an empty answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "monotonic_clock.h"
#include "raw/api/com.h"
#include "shell_registration/sync_root_id.h"

namespace velmora::windows {

// The caller's rule; the server never keeps it alive.
class DownloadIssuePredicate {
 public:
  virtual ~DownloadIssuePredicate() = default;
  virtual bool downloads_stopped(std::string_view path) = 0;
};

inline constexpr std::size_t max_handler_path_units = 32768;
inline constexpr auto revocation_retry_pause = std::chrono::milliseconds(25);

struct ShellStatusState {
  std::weak_ptr<DownloadIssuePredicate> predicate;
  std::mutex mu;
  std::condition_variable changed;  // in-flight count at 0, active cleared, finished set
  std::uint64_t in_flight = 0;      // guarded by mu
  std::atomic<bool> active{true};   // written under mu; read without it where a stale true is harmless
  std::atomic<bool> revoked{false};
  bool finished = false;  // guarded by mu
};

// Time for the revocation retries and the stop deadline: the clock the
// deadline is read on and the pause between attempts.
struct ServerTiming {
  std::shared_ptr<MonotonicClock> clock = steady_monotonic_clock();
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

struct StopChannel;

class ShellStatusServer {
 public:
  ShellStatusServer(std::shared_ptr<StopChannel> stop, std::shared_ptr<ShellStatusState> state, std::thread thread,
                    std::shared_ptr<std::atomic<bool>> thread_failed, ServerTiming timing);
  ~ShellStatusServer();
  ShellStatusServer(const ShellStatusServer&) = delete;
  ShellStatusServer& operator=(const ShellStatusServer&) = delete;

  // Admits no new work and asks the thread to revoke and end; no wait.
  void request_stop();
  // True only when, before the deadline (on the timing's clock), the thread
  // finished with no call in flight, was joined, ended normally and revoked
  // the registration. A passed deadline leaves the thread running, to be
  // joined when the server is released.
  bool stop_and_wait(std::chrono::nanoseconds deadline);

  const std::shared_ptr<ShellStatusState>& state() const { return state_; }

 private:
  std::shared_ptr<StopChannel> stop_;
  std::shared_ptr<ShellStatusState> state_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> thread_failed_;
  ServerTiming timing_;
};

// Blocks until the server thread reports its class object registered, or
// fails with the SID text's, the thread's or the registration's HRESULT.
std::expected<std::unique_ptr<ShellStatusServer>, win::HRESULT> start_shell_status_server(
    const RegistrationTag& tag, std::weak_ptr<DownloadIssuePredicate> predicate, ServerTiming timing = {});

}  // namespace velmora::windows
