#pragma once

// Records how an operation's leased attempt ended, through the journal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "operation/vocabulary.h"
#include "store/state_store.h"
#include "store/store_error.h"

namespace velmora::core {

struct AttemptOutcomeRecord {
  std::uint64_t lease_generation = 0;  // the lease that must still hold the attempt
  std::int64_t finished_unix_ms = 0;   // written for the terminal states only
  AttemptState state = AttemptState::blocked;
  std::optional<AttemptFailureCategory> failure_category;
};

enum class AttemptOutcomeAnswer : std::uint8_t {
  recorded,
  not_recorded,  // the attempt no longer runs under the lease
};

// Moves the operation's latest attempt, still "running" under the record's
// lease, to the record's state and category. A local-conflict business child
// is refused (its outcomes go through its own path), and so is "succeeded":
// its checkpoint and receipt bookkeeping is not kept here, so this form
// refuses it rather than record half of it. Failures are journal failures.
// Writes only inside the caller's transaction.
std::expected<AttemptOutcomeAnswer, StoreError> record_attempt_outcome(StateStore& store, std::string_view root_key,
                                                                       std::string_view operation_id,
                                                                       const AttemptOutcomeRecord& record);

}  // namespace velmora::core
