#pragma once

// Yes-or-no questions about mutation echo hand-offs: a local plan that
// handed its remote effect to a mutation operation. Each answers from one
// EXISTS, writes nothing, and a failing read is {load, sqlite}. (Whether a
// hand-off's namespace effect is still unapplied is the journal's
// restoration fact check; whether a settled namespace hand-off left the
// object's base as the caller has it, the journal's follow-up source check.)

#include <cstdint>
#include <expected>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The mutation is the target of a hand-off whose source echo came back, and
// its latest attempt succeeded.
std::expected<bool, StoreError> handoff_source_echoed_and_target_succeeded(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           std::string_view mutation_operation_id);

// The hand-off in this generation was overtaken before anything ran: the
// source echo is wholly pending, the source's attempt 0 settled without
// running, and the target's attempt 0 was cancelled as superseded with no
// later attempt, receipt or transfer checkpoint.
std::expected<bool, StoreError> handoff_superseded_before_start(StateStore& store, const RootKey& root_key,
                                                                std::string_view source_operation_id,
                                                                std::string_view mutation_operation_id,
                                                                std::int64_t authority_generation);

// The source's rename or move echo of this object and item came back at
// this revision, the hand-off's latest attempt succeeded, and the
// observation at `observation_sequence` either settled the source with a
// content follow-up or comes after the echo.
struct SettledNamespaceHandoff {
  std::string_view source_operation_id;
  std::string_view mutation_operation_id;
  std::int64_t authoritative_echo_revision = 0;
  LocalObjectId local_object_id{};
  std::string_view expected_item_id;
  std::int64_t observation_sequence = 0;
};
std::expected<bool, StoreError> namespace_handoff_settled_for_followup(StateStore& store, const RootKey& root_key,
                                                                       const SettledNamespaceHandoff& handoff);

// The namespace hand-off to the mutation echoed (at a positive revision, 0
// for a folder create) and its observation settled; this attempt under this
// lease is the latest and succeeded; and any receipt carries this client
// mutation id and request fingerprint, reconciled at the echo's revision.
struct SucceededHandoffAttempt {
  std::string_view client_mutation_id;  // lower-case hex
  std::int64_t echo_sequence = 0;
  std::int64_t attempt_number = 0;
  std::int64_t lease_generation = 0;
  std::string_view request_fingerprint;
};
std::expected<bool, StoreError> handoff_mutation_succeeded_and_echoed(StateStore& store, const RootKey& root_key,
                                                                      std::string_view mutation_operation_id,
                                                                      const SucceededHandoffAttempt& attempt);

// The hand-off's echo conflicted at this revision after the receipt was
// acknowledged, and both its observation and this attempt are blocked for
// reconciliation.
std::expected<bool, StoreError> handoff_echo_conflicted_and_blocked(StateStore& store, const RootKey& root_key,
                                                                    std::string_view mutation_operation_id,
                                                                    std::int64_t attempt_number,
                                                                    std::int64_t authoritative_echo_revision);

}  // namespace velmora::core
