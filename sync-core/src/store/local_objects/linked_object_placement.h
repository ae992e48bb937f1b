#pragma once

// Whether a file or folder observed on disk is still the local object linked
// to its item, at the placement the store remembers for it (or one differing
// only in its collision key).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct ObservedIdentityFacts {
  PlatformKeyKind kind = PlatformKeyKind::file;
  PlatformKey platform_key;
  std::int64_t creation_evidence = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t observed_usn = 0;
  std::array<std::uint8_t, 32> root_directory_identity{};
  std::string placement;  // the EchoPlacement document as observed
};

struct ObservedLinkedObject {
  PlatformKeyKind kind = PlatformKeyKind::file;
  std::optional<ObservedIdentityFacts> identity;
  std::vector<std::uint8_t> placeholder_identity;  // the 64-byte blob the placeholder carries
};

// Yes only when exactly one linked object matches every identity fact, its
// present link, the placeholder's registration, token and epoch, and the
// root's active authority (which must be `authority_generation`). Incomplete
// observations answer no without reading. Read-only.
std::expected<bool, StoreError> read_linked_object_placement(StateStore& store, const RootKey& root_key,
                                                             std::int64_t authority_generation,
                                                             const ObservedLinkedObject& observed);

}  // namespace velmora::core
