#pragma once

// How hydration and upload find the file behind an item's link.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The row behind `LinkedFileFacts`, as stored: the link's token, the file's
// identity facts and the stable parent and component of its placement
// (absent when the placement lacks the member).
struct ResidentFileLinkFacts {
  sql::Bytes link_token;
  std::int64_t platform_identity_generation = 0;
  sql::Bytes platform_key;
  std::int64_t creation_evidence = 0;
  sql::Bytes journal_id;
  std::int64_t observed_usn = 0;
  std::optional<std::string> stable_parent_platform_key;
  std::optional<std::int64_t> stable_parent_creation_100ns;
  std::optional<std::string> component;

  friend bool operator==(const ResidentFileLinkFacts&, const ResidentFileLinkFacts&) = default;
};
sql::Result<ResidentFileLinkFacts> map_resident_file_link_facts(const sql::Row& row);

struct LinkedFileFacts {
  LinkToken link_token;
  std::int64_t identity_generation = 0;  // the file's, which the link may be moving past
  PlatformKey platform_key;
  std::int64_t creation_evidence = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t observed_usn = 0;
  PlatformKey parent_platform_key;
  std::uint64_t parent_creation_100ns = 0;
  std::string component;

  friend bool operator==(const LinkedFileFacts&, const LinkedFileFacts&) = default;
};

// The facts while the item's link is present on a present file of the
// item (clean, dirty or awaiting its echo) with a full identity, the item is
// a live file of a readable scope placed on the platform, and the link is at
// the file's identity generation, or a running refresh of the file is moving
// it to the link's generation. None otherwise. A failed read is the load
// failure; a placement whose parent does not read back is invalid stored
// data at "load".
std::expected<std::optional<LinkedFileFacts>, StoreError> read_platform_link_facts_query(
    StateStore& store, const RootKey& root_key, std::string_view item_id);

}  // namespace velmora::core
