#pragma once

// The local object's side of a remote removal the platform already carried
// out: the removed file or folder is retired and its name released.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The claimed remote-apply attempt whose acknowledged effect removed the
// item's local file or folder.
struct RemoteApplyAttemptContext {
  RemoteApplyEffect effect = RemoteApplyEffect::remove_same_link;
  std::string item_id;
  std::optional<std::string> operation_id;
  std::optional<std::string> idempotency_key;
  std::int64_t attempt_number = 0;
  ContentPresence expected_prior_presence = ContentPresence::online_only;
  std::int64_t identity_generation = 0;
  LinkToken link_token;
  std::int64_t revision = 0;
};

// Proves the removed object was exactly the clean, present object the
// attempt leased, marks it "replaced" and drops the item's name reservation.
// An item without a live local object succeeds without writing. Writes
// inside the caller's transaction only; on failure the caller rolls back.
// Failures: invalid input when the removal may not be taken (another effect,
// a folder with local children, missing or negative attempt values, an
// unproven object or parent: a refused precondition for the caller);
// invalid stored data when the proven object changed under the retirement.
// Of the attempt, everything but `effect` and `item_id` is read only once an
// object is found.
std::expected<void, StoreError> retire_item_local_object_after_remove(StateStore& store, const RootKey& root_key,
                                                                     const RemoteApplyAttemptContext& attempt);

}  // namespace velmora::core
