#pragma once

// A replacement lineage is the chain of replacement lanes from a local object
// back to the objects it replaced (editors that save through a new file leave
// one link per save). Applying an accepted replacement proposal adds a link;
// the two checks decide whether the newest incarnation's edit is anchored on
// a settled predecessor, and whether a replaced source was settled by exactly
// one remote tombstone. All run inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What the accepted proposal and the replaced object say about the
// replacement.
struct ReplacementProposalFacts {
  LocalObjectId old_local_object_id;
  std::string linked_item_id;
  std::string linked_scope_id;
  std::string base_fingerprint;
  std::optional<std::string> event_id;     // the rename event the proposal was made for
  std::optional<std::string> proposal_id;
  std::int64_t base_remote_revision = 0;
  std::int64_t base_content_size = 0;
  std::int64_t base_content_version = 0;
};

// Marks the old object replaced, moves its link and base to the new object,
// settles the rename event and the new object's own scan events, completes
// the proposal and records the lane. Every statement must change exactly the
// rows it is meant to; otherwise (or without an event or proposal id) it is
// invalid input, and the statements already run stay in the caller's
// transaction, which the caller then abandons. A database failure is
// {write, sqlite}.
std::expected<void, StoreError> apply_replacement_proposal(StateStore& store, const RootKey& root_key,
                                                           const LocalObjectId& new_local_object_id,
                                                           const ReplacementProposalFacts& facts);

// True when the current object's content change is anchored on a settled
// predecessor of its lineage (at most 16 deep): a quiet or fully consumed
// chain down to an old object that still holds the item's link, with the
// current object's own upload `own_upload` (when given) planned exactly from
// its last edit. Database failures are {load, sqlite}; writes nothing.
std::expected<bool, StoreError> check_local_plan_membership(StateStore& store, const RootKey& root_key,
                                                            const LocalObjectId& current,
                                                            const std::optional<OperationId>& own_upload);

// True when exactly one finished remote tombstone of `item_id` removed the
// replaced source's placeholder at a revision above `lowest_base_revision`
// and nothing about the item is still in flight. A failing read is
// {load, sqlite}.
std::expected<bool, StoreError> replaced_source_tombstone_settled(StateStore& store, const RootKey& root_key,
                                                                  const LocalObjectId& source,
                                                                  std::string_view item_id,
                                                                  std::int64_t lowest_base_revision);

}  // namespace velmora::core
