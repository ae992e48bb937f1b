#pragma once

// Planning a remote item's placeholder: binding the item to a platform link
// epoch, reserving its name and storing the create_placeholder operation
// bound to that epoch, all in one transaction.
//
// A link keeps one random 32-byte token for its whole life; its
// identity_generation (the epoch, 1 or more) moves forward each time the link
// is planned again, and the item's runtime state mirrors it in
// platform_identity_generation. Every later platform effect carries the epoch
// it was planned under, so moving the epoch fences off all older work.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/forms/planned_placeholder_task.h"
#include "model/random_source.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct PlaceholderMaterializationPlan {
  std::string operation_id;
  std::int64_t identity_generation = 0;  // the epoch the operation is bound to
  RootTag registration_tag{};
  LinkToken link_token;

  friend bool operator==(const PlaceholderMaterializationPlan&, const PlaceholderMaterializationPlan&) = default;
};

// Creates the item's link ("planned", a fresh token from `random`, epoch 1)
// and runtime state, or plans an existing link again: an unbound link that may
// be re-planned moves to the next epoch; a planned link is reused at its
// epoch for the same revision and moves to the next epoch when the remote
// revision moved. Then reserves the name and inserts the bound operation (or
// finds it already stored and still unfinished).
//
// Refusals, each leaving the store unchanged: invalid input for bad
// arguments, an item that left the tree or changed revision, a registration
// the active authority does not belong to, a link or state that forbids
// planning, a name held by another owner; invalid stored data for broken
// stored values; unavailable when the random source fails; the journal
// failure for the operation journal's refusals ("invalid_transition" when the
// stored task already finished).
std::expected<PlaceholderMaterializationPlan, StoreError> plan_placeholder_materialization(
    StateStore& store, const RootKey& root_key, PlannedPlaceholderTask task, RandomSource& random);

}  // namespace velmora::core
