#pragma once

// Which dirty local file a scan saw, when the scan's facts still describe it
// exactly as its latest journal entry recorded it. Read only, inside the
// caller's transaction.

#include <expected>
#include <optional>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/upload_digests.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The facts a scan established about one file. The journal id stays the 8
// bytes the volume reported (as the store holds them). Numbers beyond the
// store's signed range are refused as invalid input before anything is read.
struct ScannedFileFacts {
  PlatformKey platform_key;
  std::uint64_t creation_evidence = 0;
  std::uint64_t modified_100ns = 0;
  std::uint64_t size = 0;
  std::optional<UsnJournalPosition> journal;  // none when the volume keeps no journal for it
  PlatformKey stable_parent_platform_key;
  std::uint64_t stable_parent_creation_100ns = 0;
  StableParentKind stable_parent_kind = StableParentKind::root_anchor;
};

// The present file object, "dirty" or "awaiting_remote_echo", with exactly
// these facts under exactly this stable parent, whose journal entry at its
// change sequence recorded them and which has no later entry: the scanned
// facts completed with the object's identity generation and change
// sequence. A generation or sequence of 0 is no match. A failed read is
// {load, sqlite}.
std::expected<std::optional<UploadObservationFacts>, StoreError> match_dirty_file_observation(
    StateStore& store, const RootKey& root_key, const ScannedFileFacts& facts);

}  // namespace velmora::core
