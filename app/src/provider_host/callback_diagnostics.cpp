#include "provider_host/callback_diagnostics.h"

#include <limits>

namespace velmora::app {

namespace {

const DiagnosticsError unavailable{"callback diagnostics unavailable"};
const DiagnosticsError saturated{"callback diagnostics saturated"};

// Adds without passing the cap, by compare-and-swap.
void add_capped(std::atomic<std::uint64_t>& counter, std::uint64_t amount, std::uint64_t cap) {
  std::uint64_t current = counter.load();
  while (true) {
    const std::uint64_t next = amount > cap - std::min(current, cap) ? cap : current + amount;
    if (counter.compare_exchange_weak(current, next)) return;
  }
}

}  // namespace

std::vector<std::uint8_t> event_payload(std::uint32_t event_code, std::initializer_list<std::uint8_t> data) {
  std::vector<std::uint8_t> payload;
  for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<std::uint8_t>(event_code >> shift));
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

std::shared_ptr<DiagnosticsSlotSink> CallbackDiagnostics::make_sink(const std::shared_ptr<CallbackDiagnostics>& table,
                                                                    std::string label, std::uint8_t sink_kind) {
  auto sink = std::make_shared<DiagnosticsSlotSink>();
  sink->sink_kind = sink_kind;
  if (table) {
    const std::lock_guard lock(table->mutex_);
    for (std::size_t i = 0; i < slot_count; ++i) {
      Slot& slot = table->slots_[i];
      if (slot.taken) continue;
      // The counter never gives 0, which marks an unset generation.
      if (++table->slot_counter_ == 0) ++table->slot_counter_;
      slot = Slot{true, table->slot_counter_, {true, true}, {}, {}};
      sink->enabled = true;
      sink->slot = i;
      sink->slot_generation = slot.generation;
      sink->table = table;
      sink->label = std::make_shared<const std::string>(std::move(label));
      return sink;
    }
  }
  sink->label = std::make_shared<const std::string>("callback-diagnostics-unavailable");
  return sink;
}

std::expected<void, DiagnosticsError> CallbackDiagnostics::insert(const DiagnosticsSlotSink& sink,
                                                                  std::uint8_t record_class,
                                                                  CallbackDiagnosticRecord record) {
  if (!sink.enabled || !sink.table) return std::unexpected(unavailable);
  const std::lock_guard lock(mutex_);
  if (sink.slot >= slot_count || record_class > 1) return std::unexpected(saturated);
  Slot& slot = slots_[sink.slot];
  if (!slot.taken || slot.generation != sink.slot_generation || !slot.accepts[record_class])
    return std::unexpected(saturated);
  if (slot.queue.size() < queue_limit) {
    slot.queue.push_back(std::move(record));
    return {};
  }
  if (record.header || record.body) return std::unexpected(saturated);
  GroupKey key{std::move(record.payload), record.kind, record.code, record.detail};
  if (const auto it = slot.grouped.find(key); it != slot.grouped.end()) {
    if (it->second < std::numeric_limits<std::uint64_t>::max()) ++it->second;
    return {};
  }
  if (slot.grouped.size() >= group_limit) return std::unexpected(saturated);
  slot.grouped.emplace(std::move(key), 1);
  return {};
}

CallbackDiagnostics::Slot CallbackDiagnostics::slot_copy(std::size_t index) const {
  const std::lock_guard lock(mutex_);
  return slots_.at(index);
}

void CallbackDiagnostics::free_slot(std::size_t index) {
  const std::lock_guard lock(mutex_);
  slots_.at(index) = Slot{};
}

CallbackDiagnosticRecord CallbackDiagnosticsSink::base_record() const {
  CallbackDiagnosticRecord record;
  record.label = sink_->label;
  record.sink_kind = sink_->sink_kind;
  return record;
}

std::expected<void, DiagnosticsError> CallbackDiagnosticsSink::submit(std::uint8_t record_class,
                                                                      CallbackDiagnosticRecord record) {
  if (!sink_->enabled || !sink_->table) return std::unexpected(unavailable);
  return sink_->table->insert(*sink_, record_class, std::move(record));
}

std::uint64_t CallbackDiagnosticsSink::inner_lookup(std::uint64_t a, std::uint64_t b) const {
  if (!sink_->inner) return std::numeric_limits<std::uint64_t>::max();
  return sink_->inner->lookup(a, b);
}

std::expected<void, DiagnosticsError> CallbackDiagnosticsSink::record_keyed_event(std::uint64_t value,
                                                                                  std::string header) {
  std::uint64_t count = sink_->keyed_count.load();
  do {
    // Past the limit the header is dropped and nothing is recorded.
    if (count >= DiagnosticsSlotSink::keyed_limit) return {};
  } while (!sink_->keyed_count.compare_exchange_weak(count, count + 1));
  CallbackDiagnosticRecord record = base_record();
  record.header = std::move(header);
  record.payload = event_payload(22, {17});
  record.kind = 1;
  record.value = value;
  record.extra = 1;
  return submit(0, std::move(record));
}

std::expected<void, DiagnosticsError> CallbackDiagnosticsSink::record_code_14(
    std::uint64_t value, std::pair<std::uint32_t, std::uint8_t> detail, std::uint64_t extra) {
  if (form_ == SinkForm::direct) return {};
  CallbackDiagnosticRecord record = base_record();
  record.payload = event_payload(14);
  record.kind = 2;
  record.code = 6;
  record.value = value;
  record.extra = extra;
  record.detail = detail;
  return submit(1, std::move(record));
}

std::expected<void, DiagnosticsError> CallbackDiagnosticsSink::record_payload(std::uint8_t kind,
                                                                              std::vector<std::uint8_t> payload,
                                                                              std::uint64_t value, std::uint8_t code,
                                                                              std::uint64_t extra) {
  CallbackDiagnosticRecord record = base_record();
  record.payload = std::move(payload);
  record.kind = kind;
  record.code = code;
  record.value = value;
  record.extra = extra;
  return submit(form_ == SinkForm::shared ? 1 : 0, std::move(record));
}

std::expected<void, DiagnosticsError> CallbackDiagnosticsSink::record_payload_again(
    std::uint8_t kind, std::vector<std::uint8_t> payload, std::uint64_t value, std::uint8_t code, std::uint64_t extra) {
  return record_payload(kind, std::move(payload), value, code, extra);
}

std::expected<void, DiagnosticsError> CallbackDiagnosticsSink::record_outcome(std::uint64_t value, OutcomeBody body) {
  body.sink_kind = sink_->sink_kind;
  const std::uint64_t taken = sink_->dropped.exchange(0);
  body.dropped = taken;
  CallbackDiagnosticRecord record = base_record();
  record.payload = body.payload ? *body.payload : event_payload(8);
  const std::uint8_t record_class = body.class_one ? 1 : 0;
  record.body = std::move(body);
  record.value = value;
  record.kind = 1;
  record.extra = 1;
  auto inserted = submit(record_class, std::move(record));
  if (!inserted) {
    add_capped(sink_->dropped, 1, DiagnosticsSlotSink::dropped_limit);
    add_capped(sink_->dropped, taken, DiagnosticsSlotSink::dropped_limit);
  }
  return inserted;
}

}  // namespace velmora::app
