#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/operation/identifier.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/operation_tasks/mutation_receipt_lookups.h"
#include "store/db/receipt_certificate_sql.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/open/open_validators.h"
#include "store/roots/validation_rows.h"

namespace velmora::core {

namespace {

using V = StoreValidationFailure;

constexpr std::string_view upload_receipt_certificate_sql = upload_receipt_certificate_text;
constexpr std::string_view native_echo_ack_certificate_sql = native_echo_ack_certificate_text;

constexpr std::string_view file_create_receipts_sql =
    "SELECT receipt.root_key, receipt.operation_id FROM mutation_receipts AS receipt"
    " JOIN operation_tasks AS task ON task.root_key=receipt.root_key AND task.operation_id=receipt.operation_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=receipt.root_key"
    " AND echo.operation_id=receipt.operation_id"
    " WHERE receipt.state IN ('acknowledged','reconciled') AND task.intent='upload_content'"
    " AND task.executor_family='transfer' AND echo.expected_mutation_kind='file_create'"
    " ORDER BY receipt.root_key, receipt.operation_id";

StoreError refused(V reason) {
  return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema, std::nullopt, reason);
}

struct ReceiptRow {
  std::string root_key;
  std::string operation_id;
  std::string kind;
};

sql::Result<std::pair<std::string, std::string>> read_receipt_row_pair(const sql::Row& row) {
  std::pair<std::string, std::string> r;
  return sql::RowColumns(row)(r.first)(r.second).finish(std::move(r));
}

sql::Result<ReceiptRow> read_receipt_row(const sql::Row& row) {
  ReceiptRow r;
  return sql::RowColumns(row)(r.root_key)(r.operation_id)(r.kind).finish(std::move(r));
}

using AckRow = NativeEchoAckValidationRow;

// Stand-in for the longer chains the operation journal and the echo, local
// object, observation, conflict and reservation stores prove for a receipt
// the set-based query left out (later uploads of the same file, replaced
// updates, settled update chains, completed uploads and responses): none is
// proven yet, so such a receipt keeps the store closed.
std::expected<bool, StoreError> receipt_proven_by_longer_chain(sql::Connection&, const ReceiptRow&) { return false; }

// The earlier update of a file replaced since through a completed bind,
// whose successor's own update settled the item, is history rather than a
// receipt to prove; the task store's replaced-source rule tells it. An id
// that does not read back is left to the provers, which refuse it.
std::expected<bool, StoreError> historical_completed_file_update(sql::Connection& conn, const ReceiptRow& row) {
  if (row.kind != "file_update") return false;
  auto root = RootKey::from(row.root_key);
  auto operation = OperationId::from(row.operation_id);
  if (!root || !operation) return false;
  auto settled = replaced_source_receipt_reconciled(conn, *root, *operation);
  if (!settled) return std::unexpected(store_error_at(StoreOperation::migration, settled.error()));
  return *settled;
}

// A file create's receipt must carry the client mutation id and request
// fingerprint its task derives; anything short of a yes, a failure to check
// included, keeps the store closed.
bool file_create_receipt_bound(sql::Connection& conn, std::string_view root_key, std::string_view operation_id) {
  auto root = RootKey::from(root_key);
  auto operation = OperationId::from(operation_id);
  if (!root || !operation) return false;
  auto matches = upload_mutation_binding_matches(conn, *root, *operation, true);
  return matches && *matches;
}

// Stand-ins for the follow-up and source-identity proofs of an
// acknowledgement (the reservation, conflict, echo and task stores own
// them): neither is proven yet, which only ever leaves the acknowledgement
// to the stricter direct proof.
bool ack_followup_proven(sql::Connection&, const AckRow&) { return false; }
bool ack_source_identity_confirmed(sql::Connection&, const AckRow&) { return false; }

}  // namespace

std::expected<void, StoreError> check_upload_receipt_certificates(sql::Connection& conn) {
  auto rows = conn.query_rows(upload_receipt_certificate_sql, {sql::null, sql::null, 0, 0}, &read_receipt_row,
                              sql::Caching::uncached);
  if (!rows) return std::unexpected(store_error_at(StoreOperation::migration, rows.error()));
  for (const ReceiptRow& row : *rows) {
    auto historical = historical_completed_file_update(conn, row);
    if (!historical) return std::unexpected(std::move(historical.error()));
    if (*historical) continue;
    auto proven = receipt_proven_by_longer_chain(conn, row);
    if (!proven) return std::unexpected(std::move(proven.error()));
    if (!*proven) return std::unexpected(refused(V::upload_receipt_certificate_invalid));
  }

  auto creates = conn.query_rows(file_create_receipts_sql, {}, &read_receipt_row_pair, sql::Caching::uncached);
  if (!creates) return std::unexpected(store_error_at(StoreOperation::migration, creates.error()));
  for (const auto& [root_key, operation_id] : *creates) {
    if (!file_create_receipt_bound(conn, root_key, operation_id)) {
      return std::unexpected(refused(V::upload_receipt_certificate_invalid));
    }
  }
  return {};
}

std::expected<void, StoreError> check_native_echo_ack_certificates(sql::Connection& conn) {
  auto rows = conn.query_rows(validation_sql::native_echo_acks, {}, &read_native_echo_ack_validation_row,
                              sql::Caching::uncached);
  if (!rows) return std::unexpected(store_error_at(StoreOperation::migration, rows.error()));
  for (const AckRow& row : *rows) {
    const bool followup = ack_followup_proven(conn, row);
    const bool source = ack_source_identity_confirmed(conn, row);
    auto uncertified = conn.query_i64(native_echo_ack_certificate_sql,
                                      {row.root_key, row.operation_id, followup, source}, sql::Caching::uncached);
    if (!uncertified) return std::unexpected(store_error_at(StoreOperation::migration, uncertified.error()));
    if (*uncertified != 0) return std::unexpected(refused(V::native_echo_ack_certificate_invalid));
  }
  return {};
}

}  // namespace velmora::core
