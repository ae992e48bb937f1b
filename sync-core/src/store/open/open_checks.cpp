#include "store/db/open_checks.h"

#include <array>
#include <string>
#include <utility>

#include "store/reservations/attempt_failure_states.h"
#include "store/root_switch_store/root_switch_store.h"
#include "store/operation_store/namespace_restoration_checkpoints.h"
#include "store/operation_store/activity_store/office_handoff_validation.h"
#include "store/attempts/durable_preservation_checkpoints.h"
#include "store/echo/local_plan_certification.h"
#include "store/db/lent_store.h"
#include "store/open/open_validators.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

using V = StoreValidationFailure;

std::expected<void, StoreError> check_native_echo_acks(sql::Connection& conn) {
  return check_native_echo_ack_certificates(conn);
}

// The plan certification asks the echo checks, which take a store handle.
std::expected<void, StoreError> certify_local_plans(sql::Connection& conn) {
  return run_on_lent_store(conn, &certify_local_plan_tasks);
}

constexpr std::array<OpenTimeCheck, 18> checks = {{
    {"root_registry", V::root_registry_invalid, &validate_root_switch_registry},
    {"reopen_bounds", std::nullopt, &check_reopen_bounds},
    {"foreign_key_check", std::nullopt, nullptr, &check_foreign_keys_once},
    {"upload_receipt", V::upload_receipt_certificate_invalid, &check_upload_receipt_certificates},
    {"native_echo_acknowledgement", std::nullopt, &check_native_echo_acks},
    {"platform_identity", std::nullopt, &check_platform_identity_encodings},
    {"logical_identity", std::nullopt, &check_logical_identity_encodings},
    {"local_mutation", V::local_mutation_certificate_invalid, nullptr, &validate_store_rows_once},
    {"local_reservation", V::local_reservation_certificate_invalid, &validate_local_reservation_certificates},
    {"local_plan", V::local_plan_certificate_invalid, &certify_local_plans},
    {"restoration_prepared_context", V::restoration_context_invalid, &validate_namespace_restoration_checkpoints},
    {"retry_and_blocked_attempt", V::retry_or_blocked_attempt_invalid, &check_attempt_failure_states},
    {"conflict_copy_materialization", V::conflict_copy_certificate_invalid, &validate_durable_preservation_checkpoints},
    {"local_conflict", V::local_conflict_certificate_invalid, &validate_local_conflicts},
    {"office_handoff", V::office_handoff_certificate_invalid, &validate_office_handoffs},
    {"local_conflict_retirement", V::local_conflict_retirement_invalid, &validate_local_conflict_retirements},
    {"replacement_bind", V::replacement_bind_tail_invalid, &validate_replacement_binds},
    // Last: the journal's proof leans on the rows every check above accepted.
    {"operation_journal", std::nullopt, &check_operation_journals},
}};

StoreError incompatible(V reason) {
  return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema, std::nullopt, reason);
}

// Columns holding a PlatformKey, in the order they are proved.
constexpr std::array<std::string_view, 17> platform_identity_queries = {
    "SELECT root_directory_identity FROM root_authority_generations WHERE root_directory_identity IS NOT NULL",
    "SELECT platform_local_identity FROM platform_item_links WHERE platform_local_identity IS NOT NULL",
    "SELECT directory_identity FROM recovery_registrations WHERE directory_identity IS NOT NULL",
    "SELECT frozen_source_identity FROM preservation_checkpoints WHERE frozen_source_identity IS NOT NULL",
    "SELECT selected_parent_identity FROM preservation_checkpoints WHERE selected_parent_identity IS NOT NULL",
    "SELECT destination_parent_identity FROM preservation_checkpoints WHERE destination_parent_identity IS NOT NULL",
    "SELECT destination_identity FROM preservation_checkpoints WHERE destination_identity IS NOT NULL",
    "SELECT new_local_object_identity FROM preservation_checkpoints WHERE new_local_object_identity IS NOT NULL",
    "SELECT verified_platform_identity FROM conflict_generations WHERE verified_platform_identity IS NOT NULL",
    "SELECT destination_identity FROM recovery_records WHERE destination_identity IS NOT NULL",
    "SELECT new_local_object_identity FROM recovery_records WHERE new_local_object_identity IS NOT NULL",
    "SELECT destination_parent_platform_local_identity FROM recovery_records"
    " WHERE destination_parent_platform_local_identity IS NOT NULL",
    "SELECT destination_identity FROM preservation_receipts WHERE destination_identity IS NOT NULL",
    "SELECT new_local_object_identity FROM preservation_receipts WHERE new_local_object_identity IS NOT NULL",
    "SELECT selected_parent_identity FROM preservation_receipts WHERE selected_parent_identity IS NOT NULL",
    "SELECT platform_key FROM local_conflict_sources WHERE platform_key IS NOT NULL",
    "SELECT copy_identity FROM local_conflict_sources WHERE copy_identity IS NOT NULL",
};

bool well_formed_platform_key(const sql::Bytes& b) {
  return b.size() == 32 && b[0] == 'V' && b[1] == 'L' && b[2] == 'W' && b[3] == 'K' && b[4] == 1 &&
         (b[5] == 1 || b[5] == 2) && b[6] == 0 && b[7] == 0;
}

bool well_formed_logical_identity(const sql::Bytes& b) {
  return b.size() == 37 && b[0] == 'V' && b[1] == 'L' && b[2] == 'O' && b[3] == 'D' && b[4] == 1;
}

// Reads every value of a one-column query as a blob and applies `ok` to it.
std::expected<void, StoreError> every_blob(sql::Connection& conn, std::string_view select,
                                           bool (*ok)(const sql::Bytes&), V reason) {
  bool bad = false;
  auto rows = conn.query_rows(
      select, {},
      [&](const sql::Row& row) -> sql::Result<bool> {
        auto b = row.blob(0);
        if (!b) return std::unexpected(std::move(b.error()));
        if (!ok(*b)) bad = true;
        return true;
      },
      sql::Caching::uncached);
  if (!rows) return std::unexpected(store_error_at(StoreOperation::migration, rows.error()));
  if (bad) return std::unexpected(incompatible(reason));
  return {};
}

}  // namespace

std::span<const OpenTimeCheck> open_time_checks() noexcept { return checks; }

std::expected<void, StoreError> check_reopen_bounds(sql::Connection& conn) {
  constexpr std::string_view query =
      "SELECT EXISTS(SELECT 1 FROM operation_tasks WHERE intent = 'reconcile_local_observation' AND ("
      "length(CAST(root_key AS BLOB)) > ?1 OR length(CAST(operation_id AS BLOB)) > ?1"
      " OR length(CAST(idempotency_key AS BLOB)) > ?1 OR length(CAST(payload AS BLOB)) > ?2"
      " OR length(CAST(source_event_ids AS BLOB)) > ?3))"
      " OR EXISTS(SELECT 1 FROM operation_dependencies WHERE length(CAST(root_key AS BLOB)) > ?1"
      " OR length(CAST(operation_id AS BLOB)) > ?1 OR length(CAST(depends_on_operation_id AS BLOB)) > ?1)"
      " OR EXISTS(SELECT 1 FROM namespace_reservations WHERE length(CAST(root_key AS BLOB)) > ?1"
      " OR length(CAST(scope_id AS BLOB)) > ?1 OR length(CAST(parent_identity AS BLOB)) > ?1"
      " OR length(CAST(collision_key AS BLOB)) > ?1 OR length(CAST(reservation_owner_kind AS BLOB)) > ?1"
      " OR length(CAST(reservation_owner_id AS BLOB)) > ?1 OR length(CAST(selected_name AS BLOB)) > ?1)"
      " OR EXISTS(SELECT 1 FROM local_mutation_plan_reservation_history WHERE length(CAST(root_key AS BLOB)) > ?1"
      " OR length(CAST(operation_id AS BLOB)) > ?1 OR length(CAST(reservation_binding_digest AS BLOB)) IS NOT 32)";
  auto found = conn.query_i64(query, {1024, 65536, 526338}, sql::Caching::uncached);
  if (!found) {
    auto e = store_error_at(StoreOperation::migration, found.error());
    e.with_default_validation(V::reopen_bounds_invalid);
    return std::unexpected(std::move(e));
  }
  if (*found != 0) return std::unexpected(incompatible(V::reopen_bounds_invalid));
  return {};
}

std::expected<bool, StoreError> foreign_key_violations_exist(sql::Connection& conn) {
  auto found = conn.query_i64("SELECT EXISTS(SELECT 1 FROM pragma_foreign_key_check)", {}, sql::Caching::uncached);
  if (!found) return std::unexpected(store_error_at(StoreOperation::migration, found.error()));
  return *found != 0;
}

std::expected<void, StoreError> check_foreign_keys(sql::Connection& conn) {
  auto found = foreign_key_violations_exist(conn);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::unexpected(incompatible(V::foreign_key_violation));
  return {};
}

std::expected<void, StoreError> check_foreign_keys_once(sql::Connection& conn, OpenProofAnswers& answers) {
  auto found = foreign_key_violations_exist(conn);
  if (!found) return std::unexpected(std::move(found.error()));
  answers.foreign_key_violation = *found;
  if (*found) return std::unexpected(incompatible(V::foreign_key_violation));
  return {};
}

std::expected<void, StoreError> check_platform_identity_encodings(sql::Connection& conn) {
  for (std::string_view q : platform_identity_queries) {
    auto r = every_blob(conn, q, &well_formed_platform_key, V::platform_identity_encoding_invalid);
    if (!r) return r;
  }
  return {};
}

std::expected<void, StoreError> check_logical_identity_encodings(sql::Connection& conn) {
  return every_blob(conn, "SELECT planned_local_object_identity FROM conflict_generations",
                    &well_formed_logical_identity, V::logical_identity_encoding_invalid);
}

}  // namespace velmora::core
