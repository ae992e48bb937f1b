#pragma once

// Records that the whole content of a hydrated placeholder now lies on disk,
// and, when the local file is provably that clean copy, the base the engine
// later measures local edits against.

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/forms/hydration_request.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class ResidencyCommitOutcome : std::uint8_t {
  Committed,        // the content is now recorded resident
  AlreadyResident,  // it already was, with the same version, revision and fingerprint
  Stale,            // the request no longer matches the stored state; nothing written
};

std::expected<ResidencyCommitOutcome, StoreError> commit_resident_content(StateStore& store, const RootKey& root_key,
                                                                          HydrationRequest request);

}  // namespace velmora::core
