#include "store/local_conflict_store/fenced_hydration_request.h"

#include "store/item_runtime/hydration_target.h"
#include "model/operation/identifier.h"

namespace velmora::core {

std::expected<HydrationRequest, StoreError> build_fenced_hydration_request(const OperationDefinition& operation,
                                                                           std::span<const EncodedRange> ranges,
                                                                           const HydrationAdmissionFacts& facts,
                                                                           std::uint64_t authority_generation,
                                                                           const HydrationDispatchContext& context) {
  if (!is_bounded_identifier(operation.operation_id()) || !is_bounded_identifier(facts.scope_id) ||
      !is_bounded_identifier(facts.item_id) || !is_bounded_identifier(facts.content_hash)) {
    return std::unexpected(StoreError::invalid_input("hydration request text out of bounds"));
  }
  if (context.lease_generation == 0 || ranges.empty()) {
    return std::unexpected(StoreError::invalid_input("hydration request without lease or ranges"));
  }
  HydrationRequest request;
  request.bound_to_attempt = true;
  request.lease_generation = context.lease_generation;
  request.scope_id = facts.scope_id;
  request.item_id = facts.item_id;
  request.registration_tag = facts.registration_tag;
  request.content_fingerprint = facts.content_hash;
  request.requested_ranges.reserve(ranges.size());
  for (const EncodedRange& r : ranges) request.requested_ranges.push_back(HydrationRange{r.start, r.end_exclusive});
  request.operation_id = operation.operation_id();
  request.link_identity_generation = facts.identity_generation;
  request.link_token = facts.link_token;
  request.revision = facts.revision;
  request.content_version = facts.content_version;
  request.logical_size = facts.size;
  request.authority_generation = authority_generation;
  auto fence = hydration_fence_digest(request);
  if (!fence) return std::unexpected(std::move(fence.error()));
  request.fence_digest = *fence;
  return request;
}

}  // namespace velmora::core
