#include "callback/callback_lanes.h"

namespace velmora::windows {

std::uint64_t next_connection_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

WakeChannel::Send WakeChannel::try_send() {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return Send::closed;
    if (tokens_ >= capacity_) return Send::full;
    ++tokens_;
  }
  ready_.notify_one();
  return Send::sent;
}

bool WakeChannel::receive(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return tokens_ > 0 || closed_; });
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

void WakeChannel::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool WakeChannel::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

void CallbackLanes::bump_change() {
  {
    const std::lock_guard lock(change_mutex_);
    change_counter_.fetch_add(1);
  }
  changed_.notify_all();
}

std::uint64_t CallbackLanes::wait_for_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(change_mutex_);
  changed_.wait_until(lock, deadline, [&] { return change_counter_.load() != seen; });
  return change_counter_.load();
}

}  // namespace velmora::windows
