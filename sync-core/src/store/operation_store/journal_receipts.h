#pragma once

// Committing what the remote service answered for a mutation: the receipt of
// the request it acknowledged, the answered echo expectation and the local
// object now waiting for its change to come back, with the attempt parked
// for the echo or finished. Each writer runs in a transaction of its own and
// writes nothing when it refuses; an upload receipt the store could not
// prove when it next opens is refused before it is written.

#include <cstdint>
#include <expected>
#include <optional>

#include "model/operation/identifier.h"
#include "model/operation/journal_values.h"
#include "store/operation_store/journal_mutation_failure.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// A folder creation, rename, move or delete was acknowledged: its receipt is
// written, the source echo expectation answered, the object left waiting for
// the echo (unless it changed again) and the attempt blocked with
// "reconcile_mutation". `unchanged` for an identical repeat, or when the
// echo already settled it.
std::expected<OutcomeCommitResult, StoreError> record_namespace_mutation_acknowledgement(
    StateStore& store, const RootKey& root_key, const NamespaceMutationRequest& request);

enum class UploadReceiptAnswer : std::uint8_t { unchanged, recorded };

// The service already held the uploaded content: the de-duplicated receipt
// is written and the attempt succeeds at once.
std::expected<UploadReceiptAnswer, StoreError> record_deduplicated_upload(StateStore& store, const RootKey& root_key,
                                                                          const UploadMutationOutcome& outcome,
                                                                          std::uint64_t finish_unix_ms);

// Whether that de-duplicated upload is recorded exactly as the writer above
// leaves it, with a task payload equal to the outcome's. Inside the caller's
// transaction.
std::expected<bool, StoreError> deduplicated_upload_already_recorded(StateStore& store, const RootKey& root_key,
                                                                     const UploadMutationOutcome& outcome);

// An upload parked for its echo is completed: with the service's response
// facts its receipt is written (or an equal one kept); without them the
// object waits for the echo, or for the server's scan when asked.
std::expected<void, StoreError> complete_blocked_upload(StateStore& store, const RootKey& root_key,
                                                        const std::optional<UploadMutationOutcome>& outcome,
                                                        const std::optional<UploadResponseFacts>& facts,
                                                        bool await_server_scan, std::uint64_t finish_unix_ms);

// Read only: the upload, a small update of an existing file, is still parked
// for its echo under that attempt and lease.
std::expected<OutcomeCommitResult, StoreError> confirm_upload_awaiting_reconciliation(
    StateStore& store, const RootKey& root_key, const std::optional<UploadMutationOutcome>& outcome);

}  // namespace velmora::core
