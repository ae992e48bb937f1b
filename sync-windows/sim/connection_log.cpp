// The connections the simulated platform accepted, for tests.

#include "sim/machine.h"
#include "sim/state.h"

namespace velmora::winsim {

std::vector<ConnectionRecord> Machine::connection_log() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::vector<ConnectionRecord> log;
  for (const auto& connection : s.connections) {
    ConnectionRecord record;
    record.key = connection->key;
    record.flags = connection->flags;
    record.ended = connection->ended;
    for (const auto& entry : connection->callbacks) record.callbacks.push_back(entry.Type);
    log.push_back(std::move(record));
  }
  return log;
}

}  // namespace velmora::winsim
