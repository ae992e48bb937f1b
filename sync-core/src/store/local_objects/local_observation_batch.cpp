#include "store/local_objects/local_observation_batch.h"

#include <string>
#include <utility>

#include "model/item_state/placement_text.h"
#include "store/db/store_step_label.h"

namespace velmora::core {
namespace {

bool observation_well_formed(const LocalObservation& o) {
  if (!is_sized_text(o.event_id) || o.identity_generation < 0) return false;
  if (!o.before_placement && !o.after_placement) return false;
  for (const auto* placement : {&o.before_placement, &o.after_placement})
    if (*placement && !validate_placement_json(**placement)) return false;
  return true;
}

std::unexpected<StoreError> refuse_batch(std::string_view label, std::string detail) {
  set_store_step_label(label);
  return std::unexpected(StoreError::invalid_input(std::move(detail)));
}

}  // namespace

std::expected<LocalObservationBatchSummary, StoreError> commit_local_observation_batch(
    StateStore&, const RootKey&, std::span<const LocalObservation> batch) {
  set_store_step_label("commit_started");
  if (batch.empty() || batch.size() > max_local_observation_batch)
    return refuse_batch("batch_bounds", "observation batch of 1 to 256 observations");
  for (const LocalObservation& o : batch)
    if (!observation_well_formed(o)) return refuse_batch("commit_shape", "malformed observation " + o.event_id);
  return std::unexpected(StoreError::unavailable("local observation batch body not available"));
}

}  // namespace velmora::core
