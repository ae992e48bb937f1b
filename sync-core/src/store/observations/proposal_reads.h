#pragma once

// Following a pre-operation proposal after it was recorded, read-only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "store/observed_delete_store/directory_delete_seal.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/proposal_acceptance.h"
#include "store/forms/proposal_reference.h"
#include "store/observations/proposal_execution_facts.h"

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

// An accepted proposal as the reconciler recorded it.
struct ProposalSummary {
  std::array<std::uint8_t, 32> correlation_hash{};
  std::string proposal_kind;
  std::string object_kind;
  std::int64_t identity_generation = 0;
  std::string completion_state;
};

// The accepted proposal matched by root, rowid, proposal id and sequence
// under the reference's authority generation, which must be the active one;
// none otherwise. A failed read is the load failure.
std::expected<std::optional<ProposalSummary>, StoreError> load_preoperation_proposal_summary(
    StateStore& store, const RootKey& root_key, const ProposalReference& reference);

// The directory delete seal of an accepted proposal (see
// `load_preoperation_proposal_summary`); none without such a proposal or
// seal.
std::expected<std::optional<DirectoryDeleteSeal>, StoreError> read_directory_delete_proposal_seal(
    StateStore& store, const RootKey& root_key, const ProposalReference& reference);

// Where the file behind a placeholder callback stands once the accepted
// renames are counted: its successor's placement when it was replaced, else
// the source placement of its latest accepted rename. None for facts of a
// missing file or a malformed placeholder identity (nothing is read then), and
// when no single file and rename match: two matching renames are ambiguous,
// not resolved to the newer one. A dirty file is only resolved when its
// replaced predecessor or its certified observation vouches for it.
std::expected<std::optional<std::string>, StoreError> resolve_callback_placement(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const PlatformKey& root_directory_identity, std::span<const std::uint8_t> placeholder_identity,
    const CallbackFileFacts& facts);

// The facts an accepted, still pending proposal gives the operation that
// carries it out: none unless the reference's row (rowid, id, sequence) is
// accepted and pending without an operation under the active authority
// generation, of the reference's kind and object kind, at a positive
// identity generation, and its execution facts still hold. Invalid input
// for a blank or over-long id, a rowid below 1, or a negative sequence or
// generation.
std::expected<std::optional<ProposalExecutionFacts>, StoreError> read_accepted_proposal_facts(
    StateStore& store, const RootKey& root_key, const ProposalReference& reference);

// An accepted proposal's completion as a repeated callback sees it: matched
// by id, hash, sequence, kind, the object's kind and identity generation and
// the callback's journal event of the rename, move or delete.
struct CallbackProposalCompletion {
  enum class State : std::uint8_t { absent, pending, completed, cancelled };
  State state = State::absent;
  std::optional<ProposalExecutionFacts> facts;  // for `pending`
};
std::expected<CallbackProposalCompletion, StoreError> read_proposal_completion_by_callback(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const ProposalReference& reference);

}  // namespace velmora::core
