#pragma once

// Turning an admitted hydrate_range operation into the fenced request the
// hydration coordinator executes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/definition.h"
#include "model/operation/encoded_range.h"
#include "store/forms/hydration_request.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What the operation runtime hands over with a dispatched hydrate_range
// operation: the attempt it leased and the ranges it is about to fetch.
struct HydrationDispatchContext {
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;
  std::vector<EncodedRange> ranges;
};

// The item as admitted: the values the request, and with it its fence, binds.
struct HydrationAdmissionFacts {
  std::string scope_id;
  std::string item_id;
  std::string content_hash;
  RootTag registration_tag{};
  std::uint64_t revision = 0;
  std::uint64_t size = 0;
  std::uint64_t content_version = 0;
  LinkToken link_token;
  std::uint64_t identity_generation = 0;
};

// A request bound to the dispatch's attempt and lease, carrying the
// operation id, the given (normalised) ranges, the item facts and the
// authority generation, with its fence digest under this process's key. Texts
// that are not bounded identifiers, a zero lease or no ranges are the
// invalid-input failure, as is a number the fence refuses.
std::expected<HydrationRequest, StoreError> build_fenced_hydration_request(const OperationDefinition& operation,
                                                                           std::span<const EncodedRange> ranges,
                                                                           const HydrationAdmissionFacts& facts,
                                                                           std::uint64_t authority_generation,
                                                                           const HydrationDispatchContext& context);

}  // namespace velmora::core
