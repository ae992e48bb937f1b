#pragma once

// The identity facts of a local file that a stable content snapshot is bound
// to. A snapshot is only trusted while the file still shows exactly these
// facts under the same relative path.

#include <cstdint>

#include "model/item_state/identity.h"

namespace velmora::core {

struct SnapshotBindingFacts {
  // The change-journal facts; without them (`usn_present` clear) the file's
  // history cannot be followed and no binding can be proven.
  bool usn_present = false;
  std::uint64_t journal_id = 0;
  std::int64_t usn = 0;
  PlatformKey key;                 // the file's own key
  std::int64_t created = 0;        // 100 ns units
  std::int64_t modified = 0;       // last write, 100 ns units
  std::uint64_t size = 0;          // logical size
  PlatformKey parent_key;          // the stable parent: a folder below the root, or the root anchor
  std::int64_t parent_created = 0;
  bool parent_is_directory = false;

  friend bool operator==(const SnapshotBindingFacts&, const SnapshotBindingFacts&) = default;
};

}  // namespace velmora::core
