#include "namespace_reservation_store/item_reservations.h"

namespace velmora::core {

// STAND-IN (fails closed): the path resolution behind the reservation is not
// built yet, so no item name is reserved on a guess.
std::expected<void, StoreError> reserve_item_namespace(StateStore&, std::string_view, std::string_view) {
  return std::unexpected(StoreError::unavailable("item name reservation is not available"));
}

}  // namespace velmora::core
