#pragma once

// The attempt counters the journal raises by one inside its statements.
// SQLite never wraps an integer sum: past the largest integer it yields a
// real, which no reader of the journal takes back. So a raise first proves
// its counter has room, and refuses with nothing written when it has none.

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

#include "store/db/sql.h"
#include "store/db/store_error.h"

namespace velmora::core {

enum class AttemptCounter : std::uint8_t { retry_count, checkpoint_revision };

// The largest value each counter may hold. The next claim reads a retry
// count as a 32-bit unsigned number, so a count beyond it would be written
// only to be refused there; a checkpoint revision may use the whole column.
constexpr std::int64_t attempt_counter_limit(AttemptCounter counter) noexcept {
  return counter == AttemptCounter::retry_count ? std::int64_t{std::numeric_limits<std::uint32_t>::max()}
                                                : std::numeric_limits<std::int64_t>::max();
}

// A counter already at its limit, or beyond it, is stored data the journal
// never writes: "invalid_stored_data".
std::expected<void, StoreError> require_counter_room(AttemptCounter counter, std::int64_t value);

// The same for the stored counter of one attempt, read in the caller's
// transaction. An attempt that is not there is not refused here: the raise's
// own fence answers for it. A failed read is "sqlite" at "read".
std::expected<void, StoreError> require_attempt_counter_room(sql::Connection& conn, std::string_view root_key,
                                                             std::string_view operation_id,
                                                             std::int64_t attempt_number, AttemptCounter counter);

}  // namespace velmora::core
