#pragma once

// Start-up proof that one root's operation journal holds together before
// anything is recovered: every task has its first attempt, every chain of
// attempts is one the attempt state machine can produce, every latest
// attempt's state and failure category agree, and the root's transfer
// checkpoints and mutation receipts fit their tasks. Read only: it runs
// inside the caller's transaction, writes nothing and stops at the first
// finding ("invalid_stored_data" unless a check names another kind).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/operation/identifier.h"
#include "model/operation/vocabulary.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

std::expected<void, StoreError> verify_operation_journal(sql::Connection& conn, const RootKey& root_key);
std::expected<void, StoreError> verify_operation_journal(StateStore& store, const RootKey& root_key);

// The facts of one attempt the chain rules look at.
struct AttemptFacts {
  std::int64_t attempt_number = 0;
  AttemptState state = AttemptState::pending;
  std::optional<std::int64_t> lease_generation;
  bool started = false;
  bool finished = false;
  std::optional<std::string> failure_category;
};

// The rules an operation's highest-numbered attempt keeps on its own.
std::expected<void, StoreError> verify_latest_attempt(sql::Connection& conn, const RootKey& root_key,
                                                      const OperationId& operation_id, const AttemptFacts& latest);

// The attempt failed before any byte reached storage and was retried (an
// upload of an existing file only).
std::expected<bool, StoreError> prior_attempt_retried_before_storage(sql::Connection& conn, const RootKey& root_key,
                                                                     const OperationId& operation_id,
                                                                     std::int64_t attempt_number);

// A resident-content refresh refused before its first lease because
// downloads were blocked.
std::expected<bool, StoreError> refresh_blocked_before_start(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationId& operation_id);

// The attempt runs the lease of a same-link namespace relocation that has
// not reached its effect.
std::expected<bool, StoreError> is_restoration_lease_pending(sql::Connection& conn, const RootKey& root_key,
                                                             const OperationId& operation_id,
                                                             std::int64_t attempt_number);

std::expected<std::int64_t, StoreError> count_operation_tasks(sql::Connection& conn, const RootKey& root_key);
std::expected<std::int64_t, StoreError> count_first_attempts(sql::Connection& conn, const RootKey& root_key);

// Some checkpoint belongs to a task that is no transfer, or names another
// content revision than its task expects.
std::expected<bool, StoreError> checkpoint_task_mismatch_exists(sql::Connection& conn, const RootKey& root_key);

}  // namespace velmora::core
