#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

namespace sql {
struct DatabaseError;
}

// The step of a store operation that failed.
enum class StoreOperation : std::uint8_t {
  open = 0,
  migration = 1,
  load = 2,
  begin_transaction = 3,
  write = 4,
  commit = 5,
  rollback = 6,
};
std::string_view word(StoreOperation op) noexcept;

enum class StoreErrorKind : std::uint8_t {
  sqlite = 0,
  incompatible_schema = 1,
  invalid_stored_data = 2,
  invalid_change_scope = 3,
  missing_root = 4,
  commit_failed = 5,
  conflict_chain_limit = 6,
  ambiguous_collision = 7,
};
std::string_view word(StoreErrorKind kind) noexcept;

// Why open-time validation refused a store. Stored in one byte; 255 is "none".
enum class StoreValidationFailure : std::uint8_t {
  unsupported_schema_version = 0,
  nonempty_unversioned_store = 1,
  canonical_schema_layout_mismatch = 2,
  root_registry_invalid = 3,
  reopen_bounds_invalid = 4,
  foreign_key_violation = 5,
  upload_receipt_certificate_invalid = 6,
  native_echo_ack_certificate_invalid = 7,
  platform_identity_encoding_invalid = 8,
  logical_identity_encoding_invalid = 9,
  local_mutation_certificate_invalid = 10,
  local_reservation_certificate_invalid = 11,
  local_plan_certificate_invalid = 12,
  restoration_context_invalid = 13,
  retry_or_blocked_attempt_invalid = 14,
  conflict_copy_certificate_invalid = 15,
  local_conflict_certificate_invalid = 16,
  office_handoff_certificate_invalid = 17,
  local_conflict_retirement_invalid = 18,
  replacement_bind_origin_invalid = 19,
  replacement_bind_tail_invalid = 20,
};
inline constexpr std::uint8_t no_validation_failure_code = 255;
std::string_view word(StoreValidationFailure v) noexcept;        // the reason word
std::string_view stage_word(StoreValidationFailure v) noexcept;  // the stage word
std::uint8_t encode(std::optional<StoreValidationFailure> v) noexcept;
std::optional<StoreValidationFailure> decode_validation_failure(std::uint8_t code) noexcept;

struct StoreDatabaseFailure {
  std::optional<std::int32_t> sqlite_code;
  StoreOperation operation = StoreOperation::write;
  StoreErrorKind kind = StoreErrorKind::sqlite;
  std::optional<StoreValidationFailure> validation;

  friend bool operator==(const StoreDatabaseFailure&, const StoreDatabaseFailure&) = default;
};

enum class StoreErrorCategory : std::uint8_t {
  database,
  not_found,
  invalid_input,
  invalid_stored_data,
  journal,
  unavailable,
};
std::string_view word(StoreErrorCategory c) noexcept;

// The failure of every store operation of the state store foundation.
struct StoreError {
  StoreErrorCategory category = StoreErrorCategory::database;
  StoreDatabaseFailure database;  // meaningful for the database category only
  std::string journal_category;   // the journal's own category word, for the journal category
  std::string detail;             // free text for logs; never matched on

  static StoreError db(StoreOperation op, StoreErrorKind kind, std::optional<std::int32_t> code = std::nullopt,
                       std::optional<StoreValidationFailure> validation = std::nullopt);
  static StoreError not_found(std::string detail = {});
  static StoreError invalid_input(std::string detail);
  static StoreError invalid_stored_data(std::string detail);
  static StoreError journal(std::string_view category, std::string detail = {});
  static StoreError unavailable(std::string detail);

  bool is_database() const noexcept { return category == StoreErrorCategory::database; }
  std::optional<StoreValidationFailure> validation() const noexcept {
    return is_database() ? database.validation : std::nullopt;
  }
  // Fills in the validation reason of a database failure that has none.
  StoreError& with_default_validation(StoreValidationFailure v) noexcept;

  std::string describe() const;
};

// A library failure the caller has no more specific mapping for: a missing row
// becomes not-found, anything else {write, sqlite, code}.
StoreError store_error_from_database_error(const sql::DatabaseError& e);

// As above but with the operation step the caller was at.
StoreError store_error_at(StoreOperation op, const sql::DatabaseError& e);

// A database failure at `op` even for a missing row: inside a transaction a
// row an earlier step proved is not a not-found answer.
StoreError store_db_failure(StoreOperation op, const sql::DatabaseError& e);

// The fields start-up diagnostics log for a store failure.
struct StoreErrorLogFields {
  std::string_view store_operation;
  std::string_view store_error_kind;
  std::string_view validation_stage;   // empty when none
  std::string_view validation_reason;  // empty when none
  std::optional<std::int32_t> sqlite_code;
};
std::optional<StoreErrorLogFields> log_fields(const StoreError& e) noexcept;

// ---- Shared failure forms of the hydration and placeholder operations and
// the operation journal (in place of per-file helpers) ----

// A column of the wrong storage class, out of range or not a word of its
// vocabulary: the row is at fault, not the database.
bool is_malformed_column(const sql::DatabaseError& e) noexcept;

// A failed row read: a malformed column is invalid stored data, its detail
// led by `row`; anything else is store_error_at(op, e).
StoreError store_row_failure(StoreOperation op, const sql::DatabaseError& e, std::string_view row);

// The COMMIT itself failed: the one failure after which the writes may still
// have become durable.
bool is_commit_failure(const StoreError& e) noexcept;

// A database failure inside the operation journal: its own category "sqlite",
// with the step it happened at (when given) before the cause.
StoreError journal_db_failure(const sql::DatabaseError& e);
StoreError journal_db_failure(std::string_view step, const sql::DatabaseError& e);

// ---- Shorthands for the refusals store operations answer most ----
// (added with the remote-apply road's clean-up; `detail` is free text.)

// The request does not fit the stored state (or never did): invalid input.
std::unexpected<StoreError> refuse_input(std::string detail);
// A stored row breaks a rule it must keep: invalid stored data.
std::unexpected<StoreError> broken_stored_data(std::string detail);
// The same, reported as the database failure {load, invalid_stored_data} by
// the operations whose contract names that form.
StoreError invalid_stored_data_at_load(std::string detail);

}  // namespace velmora::core
