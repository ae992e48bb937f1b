#include "store/local_objects/linked_file_usn.h"

#include <string>

#include "store/local_objects/hydrated_object_usn.h"
#include "model/operation/identifier.h"
#include "store/forms/hydration_request.h"

namespace velmora::core {

// The hydration path runs the same guarded write; only the facts it needs are
// filled in. A negative value turns into one above the signed range, which
// that write refuses after counting the objects: the order this check needs
// (an item without objects answers yes whatever the values).
std::expected<bool, StoreError> advance_linked_file_observed_usn(StateStore& store, const RootKey& root_key,
                                                                 std::string_view item_id,
                                                                 const PlatformKey& platform_key,
                                                                 std::int64_t identity_generation,
                                                                 std::int64_t new_usn, std::int64_t current_size) {
  if (!is_bounded_identifier(item_id))
    return std::unexpected(StoreError::invalid_input("item id"));
  HydrationRequest request;
  request.item_id = std::string(item_id);
  request.link_identity_generation = static_cast<std::uint64_t>(identity_generation);
  request.logical_size = static_cast<std::uint64_t>(current_size);
  const HydratedFileObservation observation{platform_key, static_cast<std::uint64_t>(new_usn)};
  return advance_hydrated_object_usn(store, root_key, request, observation);
}

}  // namespace velmora::core
