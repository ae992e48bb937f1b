#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "store/db/store_error.h"

namespace velmora::core {

namespace sql {
class Connection;
}

// Answers that several checks of one open need: each is asked once and
// handed to the others. The whole proof runs in one read transaction, so an
// answer cannot change between the checks that use it.
struct OpenProofAnswers {
  std::optional<bool> foreign_key_violation;
};

// One proof a version-34 store must pass before it is handed out. A failure
// that carries no validation reason gets `default_reason`. A check that
// shares an answer with another sets `run_sharing` instead of `run`.
struct OpenTimeCheck {
  std::string_view name;
  std::optional<StoreValidationFailure> default_reason;
  std::expected<void, StoreError> (*run)(sql::Connection& conn);
  std::expected<void, StoreError> (*run_sharing)(sql::Connection& conn, OpenProofAnswers& answers) = nullptr;
};

// Every proof run on a version-34 store, in order, after the schema layout
// check. Entries whose owning subsystem has not written its real proof yet are
// stand-ins that fail closed: they pass only while there is nothing to prove.
std::span<const OpenTimeCheck> open_time_checks() noexcept;

// Identifier and payload bounds of the rows a reopen relies on.
std::expected<void, StoreError> check_reopen_bounds(sql::Connection& conn);
// No foreign-key violation anywhere. The sharing form asks once per open and
// keeps the answer for the row checks that need it again.
std::expected<void, StoreError> check_foreign_keys(sql::Connection& conn);
std::expected<void, StoreError> check_foreign_keys_once(sql::Connection& conn, OpenProofAnswers& answers);
// Every stored platform key is a well-formed "VLWK" encoding.
std::expected<void, StoreError> check_platform_identity_encodings(sql::Connection& conn);
// Every planned logical identity is a well-formed "VLOD" encoding.
std::expected<void, StoreError> check_logical_identity_encodings(sql::Connection& conn);

}  // namespace velmora::core
