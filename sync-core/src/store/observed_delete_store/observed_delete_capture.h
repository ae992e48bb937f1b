#pragma once

// The platform reported that a placeholder was deleted. When it was a linked
// folder of this root, an "unresolved" scope is remembered so that nothing
// inside it is acted on while the deletion is open; a conflict original
// being retired has its observation deferred instead.

#include <array>
#include <cstdint>
#include <expected>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct PlatformDeleteReport {
  PlaceholderIdentityBlob placeholder_identity{};
  std::uint64_t file_id = 0;
  bool directory = false;
};

enum class ObservedDeleteCapture : std::uint8_t {
  not_captured,  // not a linked object of this root, or handed to a retirement
  captured,
  rejected,  // a malformed placeholder identity
};

// Inside the caller's transaction. Not captured, with nothing read, when
// `authority_generation` is not the root's active one; not captured when the
// link, the object of the reported kind, the root's registration tag or the
// file id do not agree with the report.
std::expected<ObservedDeleteCapture, StoreError> capture_observed_delete_scope(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               std::int64_t authority_generation,
                                                                               const PlatformDeleteReport& report);

// Whether the object is the source of a conflict original whose retirement
// is under way or done, while the object still has the source's identity.
std::expected<bool, StoreError> is_retiring_conflict_original(StateStore& store, const RootKey& root_key,
                                                              const LocalObjectId& local_object_id);

}  // namespace velmora::core
