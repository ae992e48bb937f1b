#pragma once

// Applying a remote change that is the echo of one of this client's own
// mutations to the local object and journal it was planned from.

#include <cstdint>
#include <expected>
#include <string>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The remote change as the change feed (or a settled receipt) names it.
struct EchoedRemoteChange {
  std::string item_id;
  std::string parent_item_id;
  std::string name;
  std::int64_t revision = 0;
  std::int64_t modified_unix_ms = 0;
  std::int64_t size = 0;
  std::string content_hash;
  std::string client_mutation_id;  // lower-case hex
  std::string plan_id;
  std::int64_t generation = 0;
};

// STAND-IN (fails closed): always the unavailable failure, writing nothing.
// Applying an echo moves the expectation, the local object, its journal
// entries and the item's runtime state together; until that exists a caller
// that would re-apply an echo must roll back and leave the receipt waiting.
std::expected<void, StoreError> apply_remote_mutation_echo(StateStore& store, const RootKey& root_key,
                                                           const EchoedRemoteChange& change,
                                                           bool reapply_responded_file_update);

}  // namespace velmora::core
