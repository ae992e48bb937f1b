#pragma once

// The linked folder a local object's placement names as its parent, found by
// the parent's platform key and creation evidence.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// As stored; the caller decides what a malformed value means to it.
struct ParentFolderLink {
  std::vector<std::uint8_t> platform_key;
  std::vector<std::uint8_t> link_token;
  std::int64_t identity_generation = 0;

  friend bool operator==(const ParentFolderLink&, const ParentFolderLink&) = default;
};

// The folder whose platform key is `platform_key_hex` (lower-case hex) with
// `creation_evidence`, when it is a present, clean folder object in the
// scope of `item_id`, linked and validated (object, link and runtime state at
// one generation, a positive USN equal to the link's), its item clean,
// without conflict, active and with its placeholder present, and the only
// non-replaced object with that key. None otherwise. Read-only; a failing
// read is the load failure.
std::expected<std::optional<ParentFolderLink>, StoreError> load_parent_folder_by_key(
    StateStore& store, std::string_view root_key, std::string_view platform_key_hex, std::int64_t creation_evidence,
    std::string_view item_id);

}  // namespace velmora::core
