#pragma once

// Start-up recovery of one root's operation journal. After a crash or restart
// attempts may still read "running" although nobody runs them, callbacks of
// process-local operations died with the process, and mutations may have
// reached the service without their answer being recorded. Recovery proves
// the journal first and then settles every such attempt in one transaction:
// retried at once, blocked until its mutation is reconciled, or cancelled.
// A mutation that may have reached the service is never retried blindly and
// never dropped: it waits for its echo or receipt. Any finding rolls the
// whole recovery back and leaves the file as it was.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// Which operations recovery settles, by the execution binding of their task.
enum class RecoveryScope : std::uint8_t {
  all,                      // every operation; superseded uploads retired in one statement
  process_local_callbacks,  // only callback-bound operations; no superseded-upload retirement
  durable,                  // only durable operations; superseded uploads retired one by one
};

// The latest attempt of one operation as recovery reads it.
struct LatestAttemptRecord {
  std::string operation_id;
  std::int64_t attempt_number = 0;
  AttemptState state = AttemptState::pending;
  std::optional<std::int64_t> lease_generation;
  std::int64_t retry_count = 0;
  std::int64_t checkpoint_revision = 0;
  std::optional<std::string> failure_category;

  friend bool operator==(const LatestAttemptRecord&, const LatestAttemptRecord&) = default;
};

inline constexpr std::size_t latest_attempts_page_size = 128;

// The latest attempts of the root's operations whose id sorts after
// `cursor` (byte order), at most one page, ordered by operation id; the next
// page starts after the last id. A negative number or an unknown state is
// "invalid_stored_data"; a failed read "sqlite" at "recovery". Inside the
// caller's transaction.
std::expected<std::vector<LatestAttemptRecord>, StoreError> list_latest_attempts_page(
    StateStore& store, const RootKey& root_key, std::optional<std::string_view> cursor);

// The recorded category of an attempt: none for NULL, the alias words read
// as their category, anything else "invalid_stored_data".
std::expected<std::optional<AttemptFailureCategory>, StoreError> parse_attempt_failure_category(
    const std::optional<std::string>& text);

// Proves and settles the root's journal in a transaction of its own (the
// root key is already resolved by the caller). When it commits, no attempt
// of the scope is left "running". Every error rolls back everything.
std::expected<void, StoreError> recover_interrupted_attempts(StateStore& store, const RootKey& root_key,
                                                             RecoveryScope scope);

}  // namespace velmora::core
