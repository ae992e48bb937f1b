#pragma once

// Moving a local object's recorded USN and its platform link's validated USN
// forward together, each guarded by the state it was read in.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct RecordedUsnAdvance {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  std::int64_t identity_generation = 0;
  std::span<const std::uint8_t> journal_id;
  std::string_view kind;  // "file" or "folder"
  std::string_view placement;
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  std::string_view item_id;
  std::string_view scope_id;
  std::int64_t recorded_usn = 0;
  std::int64_t new_usn = 0;
};

// True when both guarded updates changed exactly one row. False after the
// object's update missed, or after it applied and the link's missed: the
// caller then discards its transaction. A failed update is {write, sqlite}.
std::expected<bool, StoreError> advance_recorded_usn(StateStore& store, const RootKey& root_key,
                                                     const RecordedUsnAdvance& advance);

}  // namespace velmora::core
