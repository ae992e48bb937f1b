#pragma once

// Following a pre-operation proposal after it was recorded, read-only.

#include <cstdint>
#include <expected>
#include <string_view>

#include "item_state/identity.h"
#include "operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/proposal_reference.h"

namespace velmora::core {

enum class ProposalCompletion : std::uint8_t {
  completed,
  cancelled,
  not_settled,  // still pending, or no row matches the reference any more
};

// Matched by root, rowid, proposal id and sequence, under the reference's
// authority generation, which must still be the root's active one. A negative
// sequence or generation is invalid input.
std::expected<ProposalCompletion, StoreError> read_proposal_completion_state(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const ProposalReference& reference);

// The `local_change_sequence` of the proposal's local object. No row, or a
// failed read, is a database failure at "load".
std::expected<std::int64_t, StoreError> read_proposal_object_change_sequence(StateStore& store,
                                                                             const RootKey& root_key,
                                                                             std::string_view proposal_id);

// The proposal's local object. No row, or a failed read, is a database
// failure at "load".
std::expected<LocalObjectId, StoreError> read_proposal_local_object_id(StateStore& store, const RootKey& root_key,
                                                                       std::string_view proposal_id);

}  // namespace velmora::core
