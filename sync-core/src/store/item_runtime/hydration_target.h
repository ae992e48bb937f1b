#pragma once

// Whether a hydration request still describes the item as the store holds it,
// and the fence digest that binds the request's facts together.

#include <expected>
#include <string_view>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/remote_tree/process_fence_key.h"
#include "store/forms/hydration_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::string_view hydration_fence_tag = "hydration-fence-v1";

// The fence is keyed so that only the process that sealed a request can
// verify it. Inner digest: SHA-256 over the tag (no terminator), the 16-byte
// registration tag, the scope id, item id and content fingerprint (each an
// 8-byte little-endian length and its bytes), the 32-byte link token, then as
// 8-byte little-endian numbers the link identity generation, the revision,
// the content version, the size, the authority generation and two counter
// slots this request does not use (zero); the operation id as a presence byte
// (0, or 1 and its framed text); the lease as a presence byte (0 for a request
// not bound to an attempt, else 1 and the number); and the requested, then the
// committed ranges, each list as a count and (start, end) pairs. The fence is
// SHA-256 over key, inner digest, key. A number above the signed 64-bit range,
// or a lease on a request not bound to an attempt, is the invalid-input
// failure: such a request could never match a stored row.
std::expected<Digest32, StoreError> hydration_fence_digest(const HydrationRequest& request, const FenceKey& key);

// Under this process's key; the invalid-input failure when the key cannot be
// drawn.
std::expected<Digest32, StoreError> hydration_fence_digest(const HydrationRequest& request);

// True when the fence verifies under this process's key, the item's tree row,
// runtime state, link, scope and the root's registration still match the
// request (its registration tag is compared only when it names an operation;
// the fence binds the tag either way), and, when the request names an
// operation, that operation is the item's interactive hydrate_range transfer
// whose latest attempt is in `required` under the request's lease. Runs inside the caller's transaction; writes nothing.
std::expected<bool, StoreError> load_hydration_target_state(StateStore& store, const RootKey& root_key,
                                                            const HydrationRequest& request, AttemptState required);

}  // namespace velmora::core
