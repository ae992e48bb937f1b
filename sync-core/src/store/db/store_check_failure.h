#pragma once

// The one-byte failure kind of the store's yes-or-no checks over planned
// work. Callers carry the byte unchanged inside their own errors, so the
// numbers are fixed.

#include <cstdint>
#include <string_view>

namespace velmora::core {

enum class StoreCheckFailure : std::uint8_t {
  invalid = 0,              // an argument out of bounds, or the request no longer valid against the stored state
  refused = 1,              // a required row missing, undecodable or of the wrong kind, or a disagreeing fact
  raced = 2,                // a guarded update found its row changed
  store_failure = 4,        // a database failure
  precondition_failed = 5,  // a state the request depends on no longer holds
  busy = 6,                 // other work on the object is still pending
};

constexpr std::string_view word(StoreCheckFailure f) noexcept {
  switch (f) {
    case StoreCheckFailure::invalid: return "invalid";
    case StoreCheckFailure::refused: return "refused";
    case StoreCheckFailure::raced: return "raced";
    case StoreCheckFailure::store_failure: return "store_failure";
    case StoreCheckFailure::precondition_failed: return "precondition_failed";
    case StoreCheckFailure::busy: return "busy";
  }
  return "refused";
}

}  // namespace velmora::core
