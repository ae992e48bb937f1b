#pragma once

// Binding a replacement file to its item: when an editor replaced a linked
// file by a new one and the new content was uploaded as an update of the
// same item, the new file is made the item's placeholder in place of the old
// one, so the item keeps its link without downloading its content again.
//
// The runtime prepares an attempt (the obligation is read, checked and its
// attempt counted), converts the file on the platform, and completes the
// attempt (the link, the object, the runtime state and the obligation move
// to the new file in one transaction).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/item_state/identity.h"
#include "store/local_conflict_store/link_identity_pair.h"
#include "store/local_conflict_store/placeholder_bind_request.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/replacement_bind_obligation_read.h"

namespace velmora::core {

// Where the platform finds the folder the new file lies in.
struct BindParentAtRoot {  // the sync root's own folder, "/"
  friend bool operator==(const BindParentAtRoot&, const BindParentAtRoot&) = default;
};
struct BindParentAtScopePath {  // a scope's root folder, by its path under the sync root
  std::string virtual_path;
  friend bool operator==(const BindParentAtScopePath&, const BindParentAtScopePath&) = default;
};
using BindParent = std::variant<BindParentAtRoot, BindParentAtScopePath, LinkIdentityPair>;

struct ReplacementBindRequest {
  ReplacementBindObligation obligation;  // its attempt count already counts this attempt
  std::string name;                      // the item's name, the new file's component
  std::string scope_virtual_path;
  BindParent parent;
  LinkToken link_token;
  PlaceholderIdentityBlob identity{};  // what the new file is stamped with
  std::string echoed_fingerprint;
  PlaceholderBindRequest bind;
};

// None when there is nothing to bind now: no open obligation, a blocked one,
// a bind no longer needed, or an attempt that may not be made (a failure
// other than "file_in_use" recorded, or another attempt counted first).
// Stored facts that contradict each other are invalid stored data at
// "load"; nothing is written then.
std::expected<std::optional<ReplacementBindRequest>, StoreError> prepare_replacement_bind(StateStore& store,
                                                                                         const RootKey& root_key,
                                                                                         std::string_view item_id);

// True when the completion was committed. False, with nothing written, when
// the observed USN is 0 or below the expected one, the attempt is no longer
// current, the bind is no longer needed, or any fact the completion rests on
// moved.
std::expected<bool, StoreError> complete_replacement_bind(StateStore& store, const RootKey& root_key,
                                                          const ReplacementBindRequest& request,
                                                          std::int64_t observed_usn);

}  // namespace velmora::core
