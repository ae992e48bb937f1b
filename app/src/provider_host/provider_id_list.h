#pragma once

// The provider host's list of provider identifiers, and the empty state the
// supervisor puts in place when it resets the provider side.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app {

struct ProviderIdEntry {
  std::string text;
  std::uint64_t id = 0;
};

struct ProviderIdListState {
  std::optional<std::uint64_t> value;
  std::vector<ProviderIdEntry> entries;
  std::uint64_t counter = 1;
  bool flag = false;

  // No value, no entries (room for 32 made up front), the counter at 1.
  static ProviderIdListState empty();
};

class ProviderIdList {
 public:
  std::vector<std::uint64_t> clone_ids() const;
  void add(ProviderIdEntry entry);
  // Puts the empty state in place; the old entries are released unlocked.
  void reset();
  ProviderIdListState copy() const;

 private:
  mutable std::mutex mutex_;
  ProviderIdListState state_ = ProviderIdListState::empty();
};

}  // namespace velmora::app
