#pragma once

// The attempts the reconciler has dispatched and not yet seen committed,
// keyed by the random in-flight token each dispatch drew. A commit reached
// after its attempt left the map belongs to a dispatch the reconciler has
// already given up, and must not reach the journal.

#include <cstdint>
#include <map>
#include <string>

#include "model/operation/journal_values.h"

namespace velmora::core {

struct InFlightAttempt {
  std::string root_key;
  std::string operation_id;
  std::uint64_t attempt_number = 0;
  std::uint64_t lease_generation = 0;

  friend bool operator==(const InFlightAttempt&, const InFlightAttempt&) = default;
};

// Ordered byte by byte by token.
using ReconcilerInFlightMap = std::map<InFlightToken, InFlightAttempt>;

}  // namespace velmora::core
