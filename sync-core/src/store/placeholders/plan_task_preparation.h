#pragma once

// Turning one planned create_placeholder task of the current plan into
// something ready for dispatch: nothing to do when its placeholder already
// exists from the same revision, the link identity it was planned under
// earlier, or a newly planned link identity epoch.

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "model/operation/plan_task.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/placeholders/link_identity_planning.h"

namespace velmora::core {

// A succeeded create_placeholder operation for this revision made the
// placeholder, and it is still present and clean.
struct PlaceholderAlreadyPresent {
  friend bool operator==(const PlaceholderAlreadyPresent&, const PlaceholderAlreadyPresent&) = default;
};
// The item's link binding already covers the task.
struct PlaceholderNotNeeded {
  friend bool operator==(const PlaceholderNotNeeded&, const PlaceholderNotNeeded&) = default;
};
// The link identity planned for this task earlier.
struct PlaceholderResumedLink {
  std::string operation_id;
  RootTag registration_tag{};
  LinkToken link_token;
  std::int64_t identity_generation = 0;

  friend bool operator==(const PlaceholderResumedLink&, const PlaceholderResumedLink&) = default;
};

using PlaceholderTaskPreparation =
    std::variant<PlaceholderAlreadyPresent, PlaceholderNotNeeded, PlaceholderResumedLink, PlaceholderMaterializationPlan>;

// `task` must be a create_placeholder task of one item with its expected
// revision, and the item's tree row at that revision must be live; otherwise
// invalid input. `plan_id` and `plan_generation` are the plan the task
// belongs to. Planning a new link identity runs its own transaction; the
// checks before it only read.
std::expected<PlaceholderTaskPreparation, StoreError> prepare_placeholder_plan_task(StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   const PlanTaskRecord& task,
                                                                                   std::string_view plan_id,
                                                                                   std::uint64_t plan_generation);

}  // namespace velmora::core
