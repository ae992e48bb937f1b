#pragma once

// What the local side is doing with a remote item: the one present local
// object linked to it that carries unsettled changes, classified, or a
// sealed directory delete above it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class LocalDirtyClass : std::uint8_t { metadata = 0, content = 1, deletion = 2 };

struct LocalDirtyState {
  LocalDirtyClass change = LocalDirtyClass::metadata;
  std::int64_t sequence = 0;  // at least 0

  friend bool operator==(const LocalDirtyState&, const LocalDirtyState&) = default;
};

namespace item_local_dirty_sql {
// ?1 root, ?2 item. An object whose pending echo expectation still waits is
// the echo's business, unless the namespace change of that echo was undone.
extern const std::string& dirty_linked_objects();
}  // namespace item_local_dirty_sql

// A sealed directory delete covering the item or an ancestor answers a
// deletion at the seal's sequence. Otherwise the present, not clean objects
// linked to the item (at most two read): none answers none; two, a dirty
// state or last journal kind outside the known combinations, a missing
// journal entry or a negative sequence is {load, invalid_stored_data}. A
// failing read is {load, sqlite}.
std::expected<std::optional<LocalDirtyState>, StoreError> item_local_dirty_state(StateStore& store,
                                                                                 const RootKey& root_key,
                                                                                 std::string_view item_id);

}  // namespace velmora::core
