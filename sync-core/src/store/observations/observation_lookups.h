#pragma once

// Yes-or-no questions about the local observation journal and pre-operation
// proposals. Each answers from one EXISTS, writes nothing, and a failing read
// is {load, sqlite}. (Whether an unlinked upload's observation is still
// unplanned is the journal's upload companion check.)

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// An observation of the object after `sequence` is neither settled nor
// suppressed.
std::expected<bool, StoreError> unsettled_later_observation_exists(StateStore& store, const RootKey& root_key,
                                                                   const LocalObjectId& local_object_id,
                                                                   std::int64_t sequence);

// A creation of the object before `sequence` is planned to the operation.
std::expected<bool, StoreError> earlier_planned_creation_exists(StateStore& store, const RootKey& root_key,
                                                                const LocalObjectId& local_object_id,
                                                                std::int64_t sequence,
                                                                std::string_view planned_operation_id);

// The observation is planned to the source (or, with `accept_settled`,
// settled once the upload's file update was echoed, answered and reconciled
// by a leased retry that succeeded); the source never ran beyond its
// attempt 0, which succeeded without a lease, start or retry; and the upload
// depends on the source alone.
struct PlannedSourceObservation {
  std::string_view source_operation_id;
  LocalObjectId local_object_id{};
  std::int64_t sequence = 0;
  std::string_view upload_operation_id;
  bool accept_settled = false;
};
std::expected<bool, StoreError> observation_planned_for_source(StateStore& store, const RootKey& root_key,
                                                               const PlannedSourceObservation& observation);

// The operation's accepted, completed proposal for the object agrees with
// its echo and its settled, unsuppressed observation, is sealed to no
// upload, and no other proposal of the object is still open.
std::expected<bool, StoreError> completed_proposal_settled(StateStore& store, const RootKey& root_key,
                                                           const LocalObjectId& local_object_id,
                                                           std::string_view operation_id);


// What an office hand-off proposal must still agree with: the hand-off's
// refresh attempt and the file's identity as the caller saw it.
struct OfficeHandoffFacts {
  std::string_view proposal_id;
  Digest32 callback_correlation_hash{};
  std::int64_t now_unix_ms = 0;  // the deadline must lie after it
  std::int64_t authority_generation = 0;
  std::string_view handoff_operation_id;
  std::int64_t handoff_attempt_number = 0;
  PlatformKey platform_key{};
  std::int64_t creation_evidence = 0;
  std::span<const std::uint8_t> journal_id;
  std::int64_t max_observed_usn = 0;
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  std::string_view placement;
  std::int64_t prior_identity_generation = 0;
  std::int64_t target_identity_generation = 0;
  // The proposal names no hand-off: its attempt was cancelled for the
  // editor before any effect, and the link kept the prior generation.
  bool cancelled_for_editor = false;
};
// The pending hand-off proposal is still valid for these facts.
std::expected<bool, StoreError> office_handoff_proposal_valid(StateStore& store, const RootKey& root_key,
                                                              const OfficeHandoffFacts& facts);

}  // namespace velmora::core
