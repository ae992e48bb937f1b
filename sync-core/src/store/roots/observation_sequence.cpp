#include "store/roots/observation_sequence.h"

#include <limits>

#include "store/db/store_predicate.h"
#include "store/observations/cancelled_delete_gap.h"

namespace velmora::core {

std::expected<std::int64_t, StoreError> max_observation_sequence(StateStore& store, const RootKey& root_key,
                                                                 const LocalObjectId& local_object_id,
                                                                 std::int64_t floor) {
  auto highest = store.connection().query_i64(observation_sequence_sql::max_observation_sequence,
                                              {root_key.view(), local_object_id.bytes(), floor});
  if (!highest) return std::unexpected(store_db_failure(StoreOperation::load, highest.error()));
  return *highest;
}

std::expected<ObservationSequenceOutcome, StoreError> next_observation_sequence(StateStore& store,
                                                                                const RootKey& root_key,
                                                                                const LocalObjectId& local_object_id,
                                                                                std::int64_t floor) {
  using K = ObservationSequenceKind;
  auto highest = max_observation_sequence(store, root_key, local_object_id, floor);
  if (!highest) return std::unexpected(std::move(highest.error()));
  if (*highest == floor) return ObservationSequenceOutcome{K::current, 0};
  if (*highest == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));

  auto all_cancelled = only_cancelled_deletes_between(store, root_key, local_object_id, floor, *highest + 1);
  if (!all_cancelled) return std::unexpected(std::move(all_cancelled.error()));
  if (*all_cancelled) return ObservationSequenceOutcome{K::after_cancelled_deletes, *highest + 1};

  auto pending_delete = ask_store_predicate(store, observation_sequence_sql::pending_delete_proposal_at_sequence,
                                            {root_key.view(), local_object_id.bytes(), *highest});
  if (!pending_delete) return std::unexpected(std::move(pending_delete.error()));
  if (!*pending_delete) return ObservationSequenceOutcome{K::blocked, 0};

  auto below_cancelled = only_cancelled_deletes_between(store, root_key, local_object_id, floor, *highest);
  if (!below_cancelled) return std::unexpected(std::move(below_cancelled.error()));
  if (*below_cancelled) return ObservationSequenceOutcome{K::at_pending_delete, *highest};
  return ObservationSequenceOutcome{K::blocked, 0};
}

}  // namespace velmora::core
