#include "store/db/store_error.h"

#include "store/db/sql.h"

namespace velmora::core {

std::string_view word(StoreOperation op) noexcept {
  switch (op) {
    case StoreOperation::open: return "open";
    case StoreOperation::migration: return "migration";
    case StoreOperation::load: return "load";
    case StoreOperation::begin_transaction: return "begin_transaction";
    case StoreOperation::write: return "write";
    case StoreOperation::commit: return "commit";
    case StoreOperation::rollback: return "rollback";
  }
  return "unknown";
}

std::string_view word(StoreErrorKind kind) noexcept {
  switch (kind) {
    case StoreErrorKind::sqlite: return "sqlite";
    case StoreErrorKind::incompatible_schema: return "incompatible_schema";
    case StoreErrorKind::invalid_stored_data: return "invalid_stored_data";
    case StoreErrorKind::invalid_change_scope: return "invalid_change_scope";
    case StoreErrorKind::missing_root: return "missing_root";
    case StoreErrorKind::commit_failed: return "commit_failed";
    case StoreErrorKind::conflict_chain_limit: return "conflict_chain_limit";
    case StoreErrorKind::ambiguous_collision: return "ambiguous_collision";
  }
  return "unknown";
}

namespace {

struct ValidationWords {
  std::string_view reason;
  std::string_view stage;
};

constexpr ValidationWords validation_words[] = {
    {"unsupported_schema_version", "store_version"},
    {"nonempty_unversioned_store", "store_version"},
    {"canonical_schema_layout_mismatch", "schema_layout"},
    {"root_registry_invalid", "root_registry"},
    {"reopen_bounds_invalid", "reopen_bounds"},
    {"foreign_key_violation", "foreign_key_check"},
    {"upload_receipt_certificate_invalid", "upload_receipt"},
    {"native_echo_ack_certificate_invalid", "native_echo_acknowledgement"},
    {"platform_identity_encoding_invalid", "platform_identity"},
    {"logical_identity_encoding_invalid", "logical_identity"},
    {"local_mutation_certificate_invalid", "local_mutation"},
    {"local_reservation_certificate_invalid", "local_reservation"},
    {"local_plan_certificate_invalid", "local_plan"},
    {"restoration_context_invalid", "restoration_prepared_context"},
    {"retry_or_blocked_attempt_invalid", "retry_and_blocked_attempt"},
    {"conflict_copy_certificate_invalid", "conflict_copy_materialization"},
    {"local_conflict_certificate_invalid", "local_conflict"},
    {"office_handoff_certificate_invalid", "office_handoff"},
    {"local_conflict_retirement_invalid", "local_conflict_retirement"},
    {"replacement_bind_origin_invalid", "replacement_bind"},
    {"replacement_bind_tail_invalid", "replacement_bind"},
};
constexpr std::size_t validation_count = sizeof(validation_words) / sizeof(validation_words[0]);

}  // namespace

std::string_view word(StoreValidationFailure v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < validation_count ? validation_words[i].reason : "unknown";
}

std::string_view stage_word(StoreValidationFailure v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < validation_count ? validation_words[i].stage : "unknown";
}

std::uint8_t encode(std::optional<StoreValidationFailure> v) noexcept {
  return v ? static_cast<std::uint8_t>(*v) : no_validation_failure_code;
}

std::optional<StoreValidationFailure> decode_validation_failure(std::uint8_t code) noexcept {
  if (code < validation_count) return static_cast<StoreValidationFailure>(code);
  return std::nullopt;
}

std::string_view word(StoreErrorCategory c) noexcept {
  switch (c) {
    case StoreErrorCategory::database: return "database";
    case StoreErrorCategory::not_found: return "not_found";
    case StoreErrorCategory::invalid_input: return "invalid_input";
    case StoreErrorCategory::invalid_stored_data: return "invalid_stored_data";
    case StoreErrorCategory::journal: return "journal";
    case StoreErrorCategory::unavailable: return "unavailable";
  }
  return "unknown";
}

StoreError StoreError::db(StoreOperation op, StoreErrorKind kind, std::optional<std::int32_t> code,
                          std::optional<StoreValidationFailure> validation) {
  StoreError e;
  e.category = StoreErrorCategory::database;
  e.database = StoreDatabaseFailure{code, op, kind, validation};
  return e;
}

StoreError StoreError::not_found(std::string detail) {
  StoreError e;
  e.category = StoreErrorCategory::not_found;
  e.detail = std::move(detail);
  return e;
}

StoreError StoreError::invalid_input(std::string detail) {
  StoreError e;
  e.category = StoreErrorCategory::invalid_input;
  e.detail = std::move(detail);
  return e;
}

StoreError StoreError::invalid_stored_data(std::string detail) {
  StoreError e;
  e.category = StoreErrorCategory::invalid_stored_data;
  e.detail = std::move(detail);
  return e;
}

StoreError StoreError::journal(std::string_view category, std::string detail) {
  StoreError e;
  e.category = StoreErrorCategory::journal;
  e.journal_category = std::string(category);
  e.detail = std::move(detail);
  return e;
}

StoreError StoreError::unavailable(std::string detail) {
  StoreError e;
  e.category = StoreErrorCategory::unavailable;
  e.detail = std::move(detail);
  return e;
}

StoreError& StoreError::with_default_validation(StoreValidationFailure v) noexcept {
  if (is_database() && !database.validation) database.validation = v;
  return *this;
}

std::string StoreError::describe() const {
  std::string out(word(category));
  if (is_database()) {
    out += " {";
    out += word(database.operation);
    out += ", ";
    out += word(database.kind);
    if (database.sqlite_code) out += ", " + std::to_string(*database.sqlite_code);
    if (database.validation) {
      out += ", ";
      out += word(*database.validation);
    }
    out += "}";
  }
  if (!journal_category.empty()) out += " " + journal_category;
  if (!detail.empty()) out += ": " + detail;
  return out;
}

StoreError store_error_at(StoreOperation op, const sql::DatabaseError& e) {
  if (e.is_no_rows()) return StoreError::not_found(e.describe());
  auto out = StoreError::db(op, StoreErrorKind::sqlite, e.sqlite_code());
  out.detail = e.describe();
  return out;
}

StoreError store_db_failure(StoreOperation op, const sql::DatabaseError& e) {
  auto out = StoreError::db(op, StoreErrorKind::sqlite, e.sqlite_code());
  out.detail = e.describe();
  return out;
}

StoreError store_error_from_database_error(const sql::DatabaseError& e) {
  return store_error_at(StoreOperation::write, e);
}

std::optional<StoreErrorLogFields> log_fields(const StoreError& e) noexcept {
  if (!e.is_database()) return std::nullopt;
  StoreErrorLogFields f;
  f.store_operation = word(e.database.operation);
  f.store_error_kind = word(e.database.kind);
  f.sqlite_code = e.database.sqlite_code;
  if (e.database.validation) {
    f.validation_stage = stage_word(*e.database.validation);
    f.validation_reason = word(*e.database.validation);
  } else if (e.database.kind == StoreErrorKind::incompatible_schema &&
             e.database.operation == StoreOperation::migration) {
    f.validation_stage = "store_reopen_validation";
  }
  return f;
}

bool is_malformed_column(const sql::DatabaseError& e) noexcept {
  using K = sql::DatabaseErrorKind;
  return e.kind == K::invalid_column_type || e.kind == K::integral_value_out_of_range ||
         e.kind == K::value_conversion_failure || e.kind == K::invalid_query;
}

StoreError store_row_failure(StoreOperation op, const sql::DatabaseError& e, std::string_view row) {
  if (is_malformed_column(e)) return StoreError::invalid_stored_data(std::string(row) + ": " + e.describe());
  return store_error_at(op, e);
}

bool is_commit_failure(const StoreError& e) noexcept {
  return e.is_database() && e.database.operation == StoreOperation::commit;
}

StoreError journal_db_failure(const sql::DatabaseError& e) { return StoreError::journal("sqlite", e.describe()); }

StoreError journal_db_failure(std::string_view step, const sql::DatabaseError& e) {
  return StoreError::journal("sqlite", std::string(step) + ": " + e.describe());
}

// ---- Shorthands for the refusals store operations answer most ----

std::unexpected<StoreError> refuse_input(std::string detail) {
  return std::unexpected(StoreError::invalid_input(std::move(detail)));
}

std::unexpected<StoreError> broken_stored_data(std::string detail) {
  return std::unexpected(StoreError::invalid_stored_data(std::move(detail)));
}

StoreError invalid_stored_data_at_load(std::string detail) {
  auto e = StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data);
  e.detail = std::move(detail);
  return e;
}

}  // namespace velmora::core
