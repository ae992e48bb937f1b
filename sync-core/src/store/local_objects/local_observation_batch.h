#pragma once

// Committing one batch of local observations into the observation journal.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::size_t max_local_observation_batch = 256;

// What the batch commit checks of each observation.
struct LocalObservation {
  std::string event_id;
  std::int64_t identity_generation = 0;
  std::optional<std::string> before_placement;
  std::optional<std::string> after_placement;
};

// Whether old settled journal events were pruned after the commit.
enum class JournalPruning : std::uint8_t { none = 0, pruned = 1, failed = 2 };

struct LocalObservationBatchSummary {
  JournalPruning pruning = JournalPruning::none;
};

// Sets the thread's store step label to "commit_started"; a batch of 0 or
// more than 256 observations is refused as invalid input labelled
// "batch_bounds", one with an event id outside 1..1024 bytes, a negative
// identity generation, no placement or a placement that is not a valid
// placement document is refused labelled "commit_shape". Nothing is written
// on a refusal. STAND-IN (fails closed): the batch body (the journal's own
// commit of the observations) is not built yet, so a well-formed batch is
// the unavailable failure, no transaction opened and nothing written.
std::expected<LocalObservationBatchSummary, StoreError> commit_local_observation_batch(
    StateStore& store, const RootKey& root_key, std::span<const LocalObservation> batch);

}  // namespace velmora::core
