#pragma once

// Callback diagnostics of a connected root: a bounded table of four slots,
// and the sink through which the provider task (shared form) and the host's
// own failure reporting (direct form) hand records to it. Every bound is
// fixed: 16 queued records per slot, 512 grouped keys, 32 keyed events per
// sink, a dropped count of at most 1024.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::app {

struct OutcomeBody {
  std::optional<std::vector<std::uint8_t>> payload;  // the body's event
  bool class_one = false;
  std::uint8_t sink_kind = 255;  // written by the sink
  std::uint64_t dropped = 0;     // written by the sink
};

struct CallbackDiagnosticRecord {
  std::optional<std::string> header;
  std::vector<std::uint8_t> payload;  // a 32-bit event code, then the event's data
  std::optional<OutcomeBody> body;
  std::shared_ptr<const std::string> label;
  std::uint64_t value = 0;
  std::uint64_t extra = 0;
  std::uint8_t kind = 0;
  std::uint8_t sink_kind = 255;
  std::uint8_t code = 255;
  std::optional<std::pair<std::uint32_t, std::uint8_t>> detail;
};

std::vector<std::uint8_t> event_payload(std::uint32_t event_code, std::initializer_list<std::uint8_t> data = {});

struct DiagnosticsError {
  std::string message;  // "callback diagnostics unavailable" or "… saturated"; the kind is "would block"
};

class DiagnosticsSlotSink;

class CallbackDiagnostics {
 public:
  static constexpr std::size_t slot_count = 4;
  static constexpr std::size_t queue_limit = 16;
  static constexpr std::size_t group_limit = 512;

  // A sink on the first free slot; a disabled sink when all are taken.
  static std::shared_ptr<DiagnosticsSlotSink> make_sink(const std::shared_ptr<CallbackDiagnostics>& table,
                                                        std::string label, std::uint8_t sink_kind = 255);
  // The record is consumed either way.
  std::expected<void, DiagnosticsError> insert(const DiagnosticsSlotSink& sink, std::uint8_t record_class,
                                               CallbackDiagnosticRecord record);

  struct GroupKey {
    std::vector<std::uint8_t> payload;
    std::uint8_t kind;
    std::uint8_t code;
    std::optional<std::pair<std::uint32_t, std::uint8_t>> detail;
    auto operator<=>(const GroupKey&) const = default;
  };
  struct Slot {
    bool taken = false;
    std::uint64_t generation = 0;
    std::array<bool, 2> accepts{};
    std::deque<CallbackDiagnosticRecord> queue;
    std::map<GroupKey, std::uint64_t> grouped;
  };
  Slot slot_copy(std::size_t index) const;
  void free_slot(std::size_t index);

 private:
  mutable std::mutex mutex_;
  std::array<Slot, slot_count> slots_;
  std::uint64_t slot_counter_ = 0;
};

// Answers the sink's lookups; supplied by the host.
class DiagnosticsLookup {
 public:
  virtual ~DiagnosticsLookup() = default;
  virtual std::uint64_t lookup(std::uint64_t a, std::uint64_t b) = 0;
};

class DiagnosticsSlotSink {
 public:
  static constexpr std::uint64_t keyed_limit = 32;
  static constexpr std::uint64_t dropped_limit = 1024;

  bool enabled = false;
  std::uint64_t slot = 0;
  std::uint64_t slot_generation = 0;
  std::shared_ptr<const std::string> label;
  std::shared_ptr<DiagnosticsLookup> inner;
  std::atomic<std::uint64_t> keyed_count{0};
  std::shared_ptr<CallbackDiagnostics> table;
  std::atomic<std::uint64_t> dropped{0};
  std::uint8_t sink_kind = 255;
};

enum class SinkForm : std::uint8_t { shared, direct };

// The sink's interface, in either form.
class CallbackDiagnosticsSink {
 public:
  CallbackDiagnosticsSink(std::shared_ptr<DiagnosticsSlotSink> sink, SinkForm form)
      : sink_(std::move(sink)), form_(form) {}

  std::uint64_t inner_lookup(std::uint64_t a, std::uint64_t b) const;
  std::expected<void, DiagnosticsError> record_keyed_event(std::uint64_t value, std::string header);
  std::expected<void, DiagnosticsError> record_code_14(std::uint64_t value, std::pair<std::uint32_t, std::uint8_t> detail,
                                                       std::uint64_t extra);
  std::expected<void, DiagnosticsError> record_payload(std::uint8_t kind, std::vector<std::uint8_t> payload,
                                                       std::uint64_t value, std::uint8_t code, std::uint64_t extra);
  std::expected<void, DiagnosticsError> record_payload_again(std::uint8_t kind, std::vector<std::uint8_t> payload,
                                                             std::uint64_t value, std::uint8_t code,
                                                             std::uint64_t extra);
  std::expected<void, DiagnosticsError> discard_first() { return {}; }
  std::expected<void, DiagnosticsError> discard_second() { return {}; }
  std::expected<void, DiagnosticsError> record_outcome(std::uint64_t value, OutcomeBody body);

 private:
  CallbackDiagnosticRecord base_record() const;
  std::expected<void, DiagnosticsError> submit(std::uint8_t record_class, CallbackDiagnosticRecord record);

  std::shared_ptr<DiagnosticsSlotSink> sink_;
  SinkForm form_;
};

}  // namespace velmora::app
