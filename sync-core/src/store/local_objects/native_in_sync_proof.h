#pragma once

// The proof that a file's content update reached the service and came back
// exactly as the store recorded it: only then may the file's placeholder be
// marked in sync. Read only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The base the update left behind.
struct NativeInSyncFacts {
  std::int64_t base_revision = 0;
  std::int64_t content_version = 0;
  std::string fingerprint;
  std::int64_t size = 0;
  std::int64_t checkpoint_revision = 0;  // the highest of the operation's attempts

  friend bool operator==(const NativeInSyncFacts&, const NativeInSyncFacts&) = default;
};

// The facts of the operation's echoed "file_update" whose receipt is
// reconciled with a content version, when the echo, the receipt, the local
// object's base, the item's content, the tree item (at exactly the echoed
// revision) and the stable MD5 snapshot of the echoed save all name the same
// revision, version, fingerprint and size. `strict`: no remote action is
// pending on the item either. None otherwise; a failed read is {load, sqlite}.
std::expected<std::optional<NativeInSyncFacts>, StoreError> native_in_sync_proof(StateStore& store,
                                                                                 const RootKey& root_key,
                                                                                 std::string_view operation_id,
                                                                                 bool strict);

}  // namespace velmora::core
