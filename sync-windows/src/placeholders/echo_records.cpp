#include "placeholders/echo_records.h"

#include <algorithm>

#include "broken_invariant.h"

namespace velmora::windows {

std::uint64_t journal_id_value(const std::array<std::uint8_t, 8>& bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

void ContentSnapshotRegistry::register_owner(const Key& key, const StableContentSnapshot* snapshot) {
  const std::lock_guard lock(mutex_);
  owners_[key] = snapshot;
}

void ContentSnapshotRegistry::forget(const Key& key) {
  const std::lock_guard lock(mutex_);
  owners_.erase(key);
}

bool ContentSnapshotRegistry::is_owner(const Key& key, const StableContentSnapshot* snapshot) const {
  const std::lock_guard lock(mutex_);
  const auto it = owners_.find(key);
  return it != owners_.end() && it->second == snapshot;
}

std::uint64_t same_content_writer_proved(const StableContentSnapshot& snapshot) {
  ensure(snapshot.writer_proved_usn.has_value() && *snapshot.writer_proved_usn > 0, "writer proved positive");
  return *snapshot.writer_proved_usn;
}

bool handle_is_registered_owner(const StableContentSnapshot& snapshot) {
  const auto registry = snapshot.registry.lock();
  return registry && registry->is_owner(snapshot.registry_key, &snapshot);
}

void ReplacementRegistry::add(const std::string& key) {
  const std::lock_guard lock(mutex_);
  if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
}

void ReplacementRegistry::remove(const std::string& key) {
  const std::lock_guard lock(mutex_);
  keys_.erase(std::remove(keys_.begin(), keys_.end(), key), keys_.end());
}

bool ReplacementRegistry::contains(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

std::uint64_t usn_validated_positive(const ValidatedLocalObservation& observation) {
  ensure(observation.validated_usn.has_value() && *observation.validated_usn > 0, "validated positive USN");
  return *observation.validated_usn;
}

bool is_registered_in_shared_registry(const ValidatedLocalObservation& observation) {
  const auto registry = observation.registry.lock();
  return registry && registry->contains(observation.registry_key);
}

}  // namespace velmora::windows
