#pragma once

// The local object side of committing a created placeholder: refusing a
// platform identity a replacement already superseded, and admitting the new
// placeholder as the item's current local object. Both run inside the
// caller's transaction and begin nothing.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Invalid stored data when a file object with this platform key was
// replaced, through a replacement lane, by a file successor with another
// key: a placeholder must never take over an identity the local side has
// already moved on from.
std::expected<void, StoreError> guard_replaced_platform_identity(StateStore& store, const RootKey& root_key,
                                                                 const PlatformKey& platform_identity);

// What the platform reported about a placeholder it created, as the new
// local object records it.
struct CreatedPlaceholderObjectFacts {
  std::int64_t creation_evidence = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::string placement;  // the EchoPlacement document of the placeholder
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  std::string event_id;
  std::int64_t event_unix_ms = 0;
};

struct CreatedPlaceholder {
  std::string_view item_id;
  std::string_view scope_id;
  const PlatformKey& platform_identity;
  std::int64_t identity_generation = 0;
  std::int64_t usn = 0;
};

// Inserts a "present", "clean" local object with a fresh random id for the
// item, ordered at the root's next observation order, which advances by one.
// A "missing", clean predecessor of the item is marked "replaced" first;
// any other current object of the item is invalid stored data. A failing
// random source is the unavailable failure.
std::expected<void, StoreError> admit_created_placeholder_object(StateStore& store, const RootKey& root_key,
                                                                 const CreatedPlaceholder& placeholder,
                                                                 const CreatedPlaceholderObjectFacts& facts);

}  // namespace velmora::core
