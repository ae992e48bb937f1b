#pragma once

// Whether a hydration request still describes the item as the store holds it,
// and the fence digest that binds the request's facts together.

#include <expected>
#include <string_view>

#include "digest.h"
#include "operation/vocabulary.h"
#include "store/hydration_request.h"
#include "store/state_store.h"
#include "store/store_error.h"

namespace velmora::core {

inline constexpr std::string_view hydration_fence_tag = "hydration-fence-v1";

// SHA-256 over the tag and every field of the request except the fence digest
// itself, in declaration order: the attempt mark as one byte, numbers as
// 8-byte big-endian values, texts with an 8-byte big-endian length prefix,
// the requested ranges as a count followed by (start, end) pairs, the
// operation id as a presence byte then (when present) its framed text, and the
// link token as its 32 raw bytes. A number above the signed 64-bit range is
// the invalid-input failure: such a request could never match a stored row.
std::expected<Digest32, StoreError> hydration_fence_digest(const HydrationRequest& request);

// True when the item's tree row, runtime state, link, scope and the root's
// registration still match the request and its fence digest, and, when the
// request names an operation, that operation is the item's interactive
// hydrate_range transfer whose latest attempt is in `required` under the
// request's lease. Runs inside the caller's transaction; writes nothing.
std::expected<bool, StoreError> load_hydration_target_state(StateStore& store, std::string_view root_key,
                                                            const HydrationRequest& request, AttemptState required);

}  // namespace velmora::core
