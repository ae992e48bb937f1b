#include "provider_host/provider_id_list.h"

namespace velmora::app {

ProviderIdListState ProviderIdListState::empty() {
  ProviderIdListState state;
  state.entries.reserve(32);
  return state;
}

std::vector<std::uint64_t> ProviderIdList::clone_ids() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> ids;
  for (const auto& entry : state_.entries) ids.push_back(entry.id);
  return ids;
}

void ProviderIdList::add(ProviderIdEntry entry) {
  const std::lock_guard lock(mutex_);
  state_.entries.push_back(std::move(entry));
}

void ProviderIdList::reset() {
  ProviderIdListState old = ProviderIdListState::empty();
  {
    const std::lock_guard lock(mutex_);
    std::swap(old, state_);
  }
}

ProviderIdListState ProviderIdList::copy() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace velmora::app
