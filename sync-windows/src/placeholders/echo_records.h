#pragma once

// What the placeholder layer reads of the records of two neighbours: a
// same-content writer's stable content snapshot, with the shared registry
// that says whether the snapshot still owns its key, and a validated local
// observation (also a replacement-bind request), with its registry.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/item_state/identity.h"
#include "placeholders/placeholder_item_request.h"

namespace velmora::windows {

struct StableContentSnapshot;

// The snapshots registered under their key; one owner per key.
class ContentSnapshotRegistry {
 public:
  using Key = std::pair<std::string, std::array<std::uint8_t, 32>>;
  void register_owner(const Key& key, const StableContentSnapshot* snapshot);
  void forget(const Key& key);
  bool is_owner(const Key& key, const StableContentSnapshot* snapshot) const;

 private:
  mutable std::mutex mutex_;
  std::map<Key, const StableContentSnapshot*> owners_;
};

// A journal id as the file identity query keeps it (big-endian bytes).
std::uint64_t journal_id_value(const std::array<std::uint8_t, 8>& bytes);

// Two facts of the file the writer wrote: its change journal's id and its
// creation time. The opened file must carry both.
struct WriterFacts {
  std::uint64_t journal_id = 0;
  std::uint64_t created = 0;
};

struct StableContentSnapshot {
  std::string name;
  std::int64_t size = 0;
  std::vector<std::uint8_t> identity;  // the 64-byte blob
  ExpectedItem expected;
  WriterFacts writer;
  std::int64_t changed = 0;  // the file's change time when the writer proved it
  core::PlatformKey item_key;
  std::optional<std::vector<std::uint8_t>> parent_identity;  // absent when the item sits under the root
  bool parent_is_root = false;
  std::optional<std::uint64_t> writer_proved_usn;
  std::weak_ptr<ContentSnapshotRegistry> registry;
  ContentSnapshotRegistry::Key registry_key;
};

// The positive USN the writer proved; asking a snapshot without one is a
// programming error.
std::uint64_t same_content_writer_proved(const StableContentSnapshot& snapshot);
bool handle_is_registered_owner(const StableContentSnapshot& snapshot);

// The keys of pending replacement binds.
class ReplacementRegistry {
 public:
  void add(const std::string& key);
  void remove(const std::string& key);
  bool contains(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> keys_;
};

struct ValidatedLocalObservation {
  core::PlatformKey key;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::uint64_t journal_id = 0;
  std::optional<std::uint64_t> validated_usn;
  std::weak_ptr<ReplacementRegistry> registry;
  std::string registry_key;
};

std::uint64_t usn_validated_positive(const ValidatedLocalObservation& observation);
bool is_registered_in_shared_registry(const ValidatedLocalObservation& observation);

}  // namespace velmora::windows
