#pragma once

// Transfer progress for the activity and status views: a short sliding window
// of byte samples per direction, the rate it gives, and when an estimated
// time to completion is worth showing.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace velmora::core {

enum class TransferDirection : std::uint8_t { download = 0, upload = 1 };

// What the progress stream says about one direction.
struct DirectionProgress {
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::uint64_t active_count = 0;

  friend bool operator==(const DirectionProgress&, const DirectionProgress&) = default;
};

// The descriptor a progress stream is started with.
struct TransferProgressDescriptor {
  std::uint64_t stream_id = 0;
  std::array<DirectionProgress, 2> directions{};  // indexed by TransferDirection

  friend bool operator==(const TransferProgressDescriptor&, const TransferProgressDescriptor&) = default;
};

// One individually followed transfer; its direction's estimate sums these
// while the tracker follows no stream.
struct TrackedTransfer {
  TransferDirection direction = TransferDirection::download;
  bool grouped = false;  // counts towards the second count rather than the first
  bool stalled = false;
  bool total_known = false;
  std::uint64_t total = 0;
  std::uint64_t transferred = 0;
  std::uint64_t last_progress_ms = 0;

  friend bool operator==(const TrackedTransfer&, const TrackedTransfer&) = default;
};

struct TransferEstimate {
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::uint64_t remaining = 0;
  std::uint64_t rate = 0;  // bytes per second
  std::uint64_t ungrouped_count = 0;
  std::uint64_t grouped_count = 0;
  std::uint64_t unknown_size_count = 0;
  std::optional<std::uint64_t> eta_seconds;

  friend bool operator==(const TransferEstimate&, const TransferEstimate&) = default;
};

class TransferRateTracker {
 public:
  static constexpr std::size_t max_samples = 64;
  static constexpr std::uint64_t window_ms = 5'000;
  // An eta from a window shorter than this would jump around too much.
  static constexpr std::uint64_t min_eta_span_ms = 3'000;
  // What the application creates its tracker with.
  static constexpr std::uint64_t default_stall_threshold_ms = 5'000;

  // Inactive, with empty windows, until the stream `stream_id` is restarted
  // or a stream at least as new is followed. `stream_id` is both the stream
  // followed and the newest one seen.
  explicit TransferRateTracker(std::uint64_t stream_id,
                               std::uint64_t stall_threshold_ms = default_stall_threshold_ms) noexcept
      : stream_id_(stream_id), stall_threshold_ms_(stall_threshold_ms) {}

  bool active() const noexcept { return active_; }
  std::uint64_t stream_id() const noexcept { return stream_id_; }
  const TransferProgressDescriptor& descriptor() const noexcept { return descriptor_; }
  // Sample time in milliseconds to bytes, oldest first.
  const std::map<std::uint64_t, std::uint64_t>& samples(TransferDirection d) const noexcept {
    return windows_[index(d)].samples;
  }
  const std::vector<TrackedTransfer>& transfers() const noexcept { return transfers_; }

  // Follows one more transfer individually; the list is cleared whenever a
  // stream is (re)started or followed.
  void track_transfer(const TrackedTransfer& transfer) { transfers_.push_back(transfer); }

 private:
  struct Window {
    std::map<std::uint64_t, std::uint64_t> samples;
    std::optional<std::uint64_t> latest_ms;
  };
  static std::size_t index(TransferDirection d) noexcept { return d == TransferDirection::upload ? 1 : 0; }

  friend void record_transfer_sample(TransferRateTracker&, std::uint64_t, TransferDirection, std::uint64_t,
                                     std::uint64_t);
  friend std::uint64_t transfer_rate(const TransferRateTracker&, TransferDirection, std::uint64_t);
  friend TransferEstimate transfer_estimate(TransferRateTracker&, TransferDirection, std::uint64_t);
  friend void restart_transfer_stream(TransferRateTracker&, const TransferProgressDescriptor&);
  friend bool follow_transfer_stream(TransferRateTracker&, const TransferProgressDescriptor&);
  friend void end_transfer_stream(TransferRateTracker&);

  bool active_ = false;
  std::uint64_t stream_id_;
  std::uint64_t stall_threshold_ms_;
  TransferProgressDescriptor descriptor_{};
  std::vector<TrackedTransfer> transfers_;
  std::array<Window, 2> windows_{};
};

// Adds `bytes` at `now_ms` to the direction's window. Ignored unless bytes > 0,
// the tracker is active and `stream_id` is the stream it follows.
void record_transfer_sample(TransferRateTracker& tracker, std::uint64_t stream_id, TransferDirection direction,
                            std::uint64_t bytes, std::uint64_t now_ms);

// Bytes per second over the direction's window; 0 when it is empty.
std::uint64_t transfer_rate(const TransferRateTracker& tracker, TransferDirection direction, std::uint64_t now_ms);

// Drops samples older than the window from both directions, then estimates
// the direction from the stream's descriptor (while active) or from the
// tracked transfers.
TransferEstimate transfer_estimate(TransferRateTracker& tracker, TransferDirection direction, std::uint64_t now_ms);

// Starts the tracker's own stream afresh: windows, transfers and descriptor
// are replaced. Any other stream id changes nothing.
void restart_transfer_stream(TransferRateTracker& tracker, const TransferProgressDescriptor& descriptor);

// Moves to a stream at least as new as the newest seen, keeping the windows.
// False, with nothing changed, for an older stream.
bool follow_transfer_stream(TransferRateTracker& tracker, const TransferProgressDescriptor& descriptor);

// Stops following the stream: later samples are ignored, the windows and the
// stream id stay, and estimates come from the tracked transfers.
void end_transfer_stream(TransferRateTracker& tracker);

}  // namespace velmora::core
