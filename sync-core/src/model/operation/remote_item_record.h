#pragma once

// A remote item as the change stream delivers it, reduced to what the
// journal compares against its held-back namespace changes.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "model/operation/stored_forms.h"

namespace velmora::core {

struct RemoteLiveItem {
  std::optional<ItemKind> kind;  // none when the record carried no usable kind
  std::string name;
  std::optional<std::string> parent_item_id;

  friend bool operator==(const RemoteLiveItem&, const RemoteLiveItem&) = default;
};
struct RemoteItemTombstone {
  friend bool operator==(const RemoteItemTombstone&, const RemoteItemTombstone&) = default;
};
// The tombstone of an item the client never knew.
struct RemoteUnknownTombstone {
  friend bool operator==(const RemoteUnknownTombstone&, const RemoteUnknownTombstone&) = default;
};

struct RemoteItemRecord {
  std::string item_id;
  std::int64_t revision = 0;
  std::variant<RemoteLiveItem, RemoteItemTombstone, RemoteUnknownTombstone> state;

  friend bool operator==(const RemoteItemRecord&, const RemoteItemRecord&) = default;
};

}  // namespace velmora::core
