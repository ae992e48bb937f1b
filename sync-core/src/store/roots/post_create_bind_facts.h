#pragma once

// What a locally created file must still show before it is bound to the
// placeholder of the item its create made: the file, its linked item's tree
// row, link and runtime state in one row, and the echo of the create.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/local_objects/linked_object_facts.h"

namespace velmora::core {

using PostCreateBindFacts = LinkedObjectWithItemFacts;

// The object linked to `item_id`, the item live in the tree in the object's
// scope, with its link and runtime state. The words are left as stored: the
// caller compares them with the one state it requires. Not found is "no row".
sql::Result<PostCreateBindFacts> read_post_create_bind_facts(StateStore& store, const RootKey& root_key,
                                                             const LocalObjectId& local_object_id,
                                                             std::string_view item_id);

struct EchoedFileCreate {
  std::string expected_fingerprint;
  std::int64_t expected_size = 0;
  std::int64_t authority_generation = 0;
};

// The operation's file create echo, echoed under the active authority with a
// fingerprint and size, whose mutation (the hand-off's when it was handed
// off, else its own) last succeeded after a leased attempt. Anything else is
// "no row".
sql::Result<EchoedFileCreate> read_echoed_file_create(StateStore& store, const RootKey& root_key,
                                                      std::string_view operation_id);

}  // namespace velmora::core
