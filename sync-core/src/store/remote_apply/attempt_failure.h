#pragma once

// How the runtime settles a remote-apply attempt that stopped before its
// writer committed: a terminal failure, an interrupted retry on a fixed
// 1 s / 5 s / 15 s ladder, one more try for a failed same-link relocation,
// bringing an interrupted retry forward when its placeholder is touched, and
// parking a content refresh while downloads are blocked by the traffic limit.
//
// Every caller number is unsigned but must fit the signed 64-bit range; a
// larger one, a blank or over-long key text, or a bad identity is refused as
// invalid input before any statement runs.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The retry ladder of an interrupted remote-apply attempt, by the retry count
// the attempt had when it was interrupted (2 and more share the last rung).
inline constexpr std::int64_t interrupted_retry_first_delay_ms = 1000;
inline constexpr std::int64_t interrupted_retry_second_delay_ms = 5000;
inline constexpr std::int64_t interrupted_retry_last_delay_ms = 15000;

// Moves the running attempt of the operation whose checkpoint has not gone
// past "cache_committed" (so no platform effect began) to "terminal_failed"
// with "execution_failed". Any attempt state other than that is the
// invalid-input failure: the runtime's view of the attempt was wrong.
std::expected<void, StoreError> fail_remote_apply_attempt(StateStore& store, const RootKey& root_key,
                                                          const OperationId& operation_id,
                                                          std::uint64_t finished_unix_ms);

// Moves the running attempt (live checkpoint in "cache_committed", or a
// refresh in "platform_acknowledged") to "waiting_retry" with "interrupted"
// and the next rung of the ladder; returns the not-before time stored.
// An attempt in any other state is the invalid-input failure.
std::expected<std::int64_t, StoreError> interrupt_remote_apply_attempt(StateStore& store,
                                                                       const RootKey& root_key,
                                                                       const OperationId& operation_id,
                                                                       std::uint64_t now_unix_ms);

// Gives every relocation that failed on its last rung, and whose item still
// waits for exactly the checkpoint's revision, one more interrupted retry at
// `not_before_unix_ms`. Returns the attempt numbers re-queued, in operation id
// order (empty when none matched).
std::expected<std::vector<std::uint64_t>, StoreError> requeue_failed_relocate_attempts(
    StateStore& store, const RootKey& root_key, std::uint64_t not_before_unix_ms);

// Besides the blob form, an identity entry may come unmarked (form 0); it
// carries the same 64-byte blob.
inline constexpr std::uint8_t placeholder_identity_unmarked_form = 0;

struct PlaceholderIdentityEntry {
  std::uint8_t form = placeholder_identity_blob_form;
  std::vector<std::uint8_t> identity;
};

enum class InterruptedRetryExpedite : std::uint8_t {
  none_matched = 0,      // no interrupted retry belongs to the identity; nothing changed
  brought_forward = 1,   // exactly one retry now waits until the given time
};

// Brings the pending interrupted retry of the placeholder named by the first
// identity entry forward to `now_unix_ms`. Two retries claiming one
// placeholder are the invalid-stored-data failure and change nothing.
std::expected<InterruptedRetryExpedite, StoreError> expedite_interrupted_retry_for_identity(
    StateStore& store, const RootKey& root_key, std::span<const PlaceholderIdentityEntry> identities,
    std::uint64_t now_unix_ms);

// Parks the running "refresh_resident" attempt that has not inspected its
// handle yet as "waiting_retry" with "download_traffic_blocked" until
// `not_before_unix_ms`, keeping its retry count. Returns the time stored.
std::expected<std::int64_t, StoreError> defer_refresh_for_download_traffic_block(StateStore& store,
                                                                                 const RootKey& root_key,
                                                                                 const OperationId& operation_id,
                                                                                 std::uint64_t not_before_unix_ms);

// Whether the refresh checkpoint of the attempt is still the one that may
// apply: open, before its effect, its attempt running or waiting, and the
// item still waiting for that revision's content. Attempt number 0 is
// invalid input. Reads only.
std::expected<bool, StoreError> refresh_checkpoint_is_live(StateStore& store, const RootKey& root_key,
                                                           const OperationId& operation_id,
                                                           std::uint64_t attempt_number);

}  // namespace velmora::core
