#include "store/reservations/reservation_outcome.h"

#include <string>

namespace velmora::core {

std::string_view word(ReservationRefusal refusal) noexcept {
  switch (refusal) {
    case ReservationRefusal::reservation_refused: return "reservation_refused";
    case ReservationRefusal::unresolvable_namespace: return "unresolvable_namespace";
    case ReservationRefusal::ambiguous_reservation: return "ambiguous_reservation";
  }
  return "reservation_refused";
}

StoreError store_error_of(ReservationRefusal refusal) {
  if (refusal == ReservationRefusal::ambiguous_reservation)
    return StoreError::invalid_stored_data(std::string(word(refusal)));
  return StoreError::invalid_input(std::string(word(refusal)));
}

}  // namespace velmora::core
