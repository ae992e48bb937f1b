#pragma once

// Tying a delete proposal under a folder to the folder's platform callback:
// the callback's folder must be the linked folder the store knows, and the
// proposal's object must lie below it.

#include <expected>
#include <optional>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/proposal_reference.h"
#include "store/local_objects/linked_object_placement.h"

namespace velmora::core {

struct DirectoryDeleteMemberLink {
  ProposalReference reference;
  PlatformKey folder_platform_key;
  ObservedIdentityFacts folder;
  LocalObjectId member_object;
};

// None when the folder's facts do not match its linked, present object under
// the reference's authority generation, or the reference's accepted, pending
// proposal is not of an object at its identity generation linked strictly
// below that folder.
std::expected<std::optional<DirectoryDeleteMemberLink>, StoreError> resolve_directory_delete_member_link(
    StateStore& store, const RootKey& root_key, const ObservedLinkedObject& folder,
    const ProposalReference& reference);

}  // namespace velmora::core
