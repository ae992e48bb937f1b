#pragma once

// A remote item record of a promoted bootstrap or final-plan batch, as the
// store's planners read it. The batch carries the change feed's own records,
// so this is that record under the name the planners use, with the three
// record kinds they tell apart.

#include <cstdint>

#include "model/change/remote_item_state.h"

namespace velmora::core {

using RemoteChangeRecord = RemoteChange;

// 0 an item record, 1 a tombstone, 2 any other record.
enum class RemoteRecordKind : std::uint8_t { item = 0, tombstone = 1, other = 2 };

constexpr RemoteRecordKind record_kind(const RemoteChangeRecord& record) noexcept {
  switch (record.operation) {
    case RemoteChangeOperation::upsert: return RemoteRecordKind::item;
    case RemoteChangeOperation::tombstone: return RemoteRecordKind::tombstone;
    case RemoteChangeOperation::subtree_resync: break;
  }
  return RemoteRecordKind::other;
}

// The record's body is a file (present and not a folder).
constexpr bool record_body_is_file(const RemoteChangeRecord& record) noexcept {
  return record.item.has_value() && record.item->item_type == RemoteItemKind::file;
}

}  // namespace velmora::core
