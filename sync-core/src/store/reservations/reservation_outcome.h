#pragma once

// How a name reservation fails short of a database failure, and how such a
// refusal travels through interfaces that only carry a StoreError.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "store/db/store_error.h"

namespace velmora::core {

enum class ReservationRefusal : std::uint8_t {
  // The request cannot be satisfied (occupied name, unresolvable parent, ...).
  reservation_refused,
  // The item's name cannot be placed: its path does not resolve, or another
  // owner holds the key.
  unresolvable_namespace,
  // The item holds more than one reservation, so which one to move is unknown.
  ambiguous_reservation,
};
std::string_view word(ReservationRefusal refusal) noexcept;  // the enumerator's name

// The StoreError a refusal becomes where only a StoreError can be returned:
// the two refusals of the request become invalid input, the ambiguous
// reservation (an item holding two names) invalid stored data. The refusal's
// word is the detail, so logs still tell them apart.
StoreError store_error_of(ReservationRefusal refusal);

// The failure of a reservation operation: a refusal (with the StoreError it
// maps to), or the store's own failure with no refusal.
struct ReservationFailure {
  std::optional<ReservationRefusal> refusal;
  StoreError error;

  static ReservationFailure refused(ReservationRefusal r) { return {r, store_error_of(r)}; }
  static ReservationFailure store(StoreError e) { return {std::nullopt, std::move(e)}; }
};

}  // namespace velmora::core
