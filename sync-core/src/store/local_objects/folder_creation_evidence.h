#pragma once

// Proving a local folder is the clean, linked, at-rest folder the caller
// believes it to be, before acting on its creation evidence.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct FolderReference {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  std::string linked_item_id;
  std::int64_t local_change_sequence = 0;
  std::int64_t platform_identity_generation = 0;
  std::int64_t link_identity_generation = 0;
  std::int64_t authority_generation = 0;
};

struct FolderCreationEvidence {
  std::int64_t creation_evidence = 0;
  FolderReference reference;
};

// None unless the folder is present and clean at the reference's facts, its
// link present at the object's USN, its tree item a live folder applied and
// at rest, its scope writable by the user and the root's authority the
// reference's. Negative counters are invalid input.
std::expected<std::optional<FolderCreationEvidence>, StoreError> read_clean_folder_creation_evidence(
    StateStore& store, const RootKey& root_key, const FolderReference& folder);

}  // namespace velmora::core
