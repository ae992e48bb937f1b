#pragma once

// Facts about the local objects of one platform key that decide whether the
// present object may be replaced by a new incarnation. Each is a read inside
// the caller's transaction; a failing read is the load failure.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <optional>

#include "model/item_state/identity.h"
#include "model/manifest/manifest_item.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Yes when a file object of that identity is the old end of a replacement
// lane whose new object is a file with another platform key.
std::expected<bool, StoreError> file_identity_replaced_by_successor(StateStore& store, const RootKey& root_key,
                                                                    const PlatformKey& platform_key,
                                                                    std::int64_t creation_evidence);

// Whether the present file with that key is backed by a stable content
// snapshot whose echo is proven settled. STAND-IN (fails closed): the proof
// is not built yet, so this answers no; an object with a stable snapshot is
// then never taken as a proven resident echo.
std::expected<bool, StoreError> list_resident_echo_candidates(StateStore& store, const RootKey& root_key,
                                                              const PlatformKey& platform_key);

// Yes when the present, clean object with that key is the new end of a
// replacement lane whose bind obligation on its item (same new key and
// generation) is "completed", it has no outgoing lane, and its item has no
// "pending" or "blocked" bind obligation.
std::expected<bool, StoreError> find_completed_replacement_bind_for_key(StateStore& store, const RootKey& root_key,
                                                                        const PlatformKey& platform_key);

// The operation ids of the pending "file_update" echoes of the present
// object with that key, in echo sequence order, as a JSON array text. More
// than 16 is unusable stored data.
std::expected<std::string, StoreError> pending_file_update_echo_ids(StateStore& store, const RootKey& root_key,
                                                                    const PlatformKey& platform_key);

// The kind word and placement document of an object whose apply the stored
// prepared context vouches for. STAND-IN (fails closed) for the full
// resolution from the lease: only an apply that left the object where it
// was resolves, i.e. the object's placement names the lease's protected
// component (equal to the acknowledged name) under the stable parent the
// acknowledgement reports (the folder with that key and creation time, or
// the root anchor for a lease relative to the scope root); the answer is
// then the object's own placement text. Anything else answers none.
struct AcknowledgedPlacement {
  std::optional<RemoteItemKind> kind;  // none for a word that names no kind
  std::string placement;
};
std::expected<std::optional<AcknowledgedPlacement>, StoreError> resolve_acknowledged_placement(
    StateStore& store, const RootKey& root_key, const LocalObjectId& object, const OperationId& operation_id,
    std::int64_t attempt_number, std::string_view protected_component, const PlatformKey& parent_platform_key,
    std::int64_t parent_creation_evidence);

}  // namespace velmora::core
