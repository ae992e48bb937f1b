#pragma once

// The stored record of the name reserved for a conflict family's copy under
// its recovery parent (kept in `conflict_records.selected_recovery_placement_json`).

#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

struct ConflictReservationNames {
  std::string parent_identity;
  std::string collision_key;
  std::string selected_name;

  friend bool operator==(const ConflictReservationNames&, const ConflictReservationNames&) = default;
};

// The three names of a canonical record of exactly "collision_key",
// "parent_identity", "selected_name" and "timestamp", each a non-blank text
// of at most 1024 bytes, the timestamp a real YYYY-MM-DD HH:MM:SS date-time.
// None for a NULL column and for every defect alike: the text is only ever
// written by the store, so any difference means it cannot be trusted.
std::optional<ConflictReservationNames> decode_conflict_reservation_json(std::optional<std::string_view> text);

}  // namespace velmora::core
