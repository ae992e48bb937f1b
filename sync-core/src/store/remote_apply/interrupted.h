#pragma once

// Remote-apply work left behind by a stopped run: an attempt still "running"
// with an open checkpoint. The runtime lists those checkpoints at dispatch
// and, per operation, either puts the attempt back to wait for a retry or
// gives it up.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "model/operation/identifier.h"
#include "model/remote_apply/lease_facts.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// One listed checkpoint carries exactly the facts of a checkpoint record.
using OpenRemoteApplyCheckpoint = RemoteApplyCheckpointRecord;

// The largest limit a caller may ask for; the runtime asks for all of it.
inline constexpr std::size_t max_open_remote_apply_checkpoint_listing = 512;

// The root's open checkpoints (phase not "writer_committed", no terminal
// disposition) whose attempt is "running" or "waiting_retry", in ascending
// operation-id order. Checkpoints of namespace restorations are not listed.
// More rows than `limit` is broken stored data and nothing is returned.
// Read-only.
std::expected<std::vector<OpenRemoteApplyCheckpoint>, StoreError> list_open_remote_apply_checkpoints(
    StateStore& store, const RootKey& root_key, std::size_t limit);

// How long an interrupted attempt waits before it may run again.
inline constexpr std::uint64_t interrupted_remote_apply_retry_delay_ms = 50;

struct InterruptedAttemptOutcome {
  struct WaitingRetry {
    std::int64_t not_before_unix_ms = 0;
    friend bool operator==(const WaitingRetry&, const WaitingRetry&) = default;
  };
  struct TerminalFailed {
    friend bool operator==(const TerminalFailed&, const TerminalFailed&) = default;
  };

  std::variant<WaitingRetry, TerminalFailed> value;

  friend bool operator==(const InterruptedAttemptOutcome&, const InterruptedAttemptOutcome&) = default;
};

// Disposes of the operation's interrupted "running" attempt that still has an
// open checkpoint. Retries 0 and 1 always go back to "waiting_retry" (count
// raised, due now + 50 ms); at retry 2 the attempt waits again only when its
// platform effect had started (the count stays 2), otherwise it ends as
// "terminal_failed". No such attempt (already settled, already waiting, or
// retried past 2) is the invalid-input failure with nothing written.
std::expected<InterruptedAttemptOutcome, StoreError> retry_interrupted_remote_apply_attempt(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, std::int64_t now_unix_ms);

}  // namespace velmora::core
