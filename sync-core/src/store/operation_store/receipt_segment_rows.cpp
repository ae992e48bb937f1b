#include "store/operation_store/receipt_segment_rows.h"

#include <utility>

#include "store/db/row_columns.h"

namespace velmora::core {

namespace {

constexpr std::string_view receipt_outcome_sql =
    "SELECT client_mutation_id,request_fingerprint,state,semantic_result,content_version FROM mutation_receipts "
    "WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view receipt_echo_revision_sql =
    "SELECT client_mutation_id,request_fingerprint,state,authoritative_echo_revision FROM mutation_receipts "
    "WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view transfer_segment_sql =
    "SELECT logical_bytes,committed,range_start,range_end_exclusive FROM transfer_checkpoints WHERE root_key=?1 "
    "AND operation_id=?2 AND checkpoint_kind=?3 AND segment_ordinal=?4";
constexpr std::string_view transfer_segment_fingerprint_sql =
    "SELECT logical_bytes,committed,range_start,range_end_exclusive,content_fingerprint FROM transfer_checkpoints "
    "WHERE root_key=?1 AND operation_id=?2 AND checkpoint_kind=?3 AND segment_ordinal=?4";

sql::RowColumns& segment_columns(sql::RowColumns& columns, TransferSegmentRow& s) {
  return columns(s.logical_bytes)(s.committed)(s.range_start)(s.range_end_exclusive);
}

}  // namespace

sql::Result<ReceiptOutcomeRow> map_receipt_outcome_row(const sql::Row& row) {
  ReceiptOutcomeRow r;
  return sql::RowColumns(row)(r.client_mutation_id)(r.request_fingerprint)(r.state)(r.semantic_result)(
             r.content_version)
      .finish(std::move(r));
}

sql::Result<ReceiptOutcomeRow> read_receipt_outcome_row(sql::Connection& conn, std::string_view root_key,
                                                        std::string_view operation_id) {
  return conn.query_single_row(receipt_outcome_sql, {root_key, operation_id}, map_receipt_outcome_row);
}

sql::Result<ReceiptEchoRevisionRow> map_receipt_echo_revision_row(const sql::Row& row) {
  ReceiptEchoRevisionRow r;
  return sql::RowColumns(row)(r.client_mutation_id)(r.request_fingerprint)(r.state)(r.authoritative_echo_revision)
      .finish(std::move(r));
}

sql::Result<ReceiptEchoRevisionRow> read_receipt_echo_revision_row(sql::Connection& conn, std::string_view root_key,
                                                                   std::string_view operation_id) {
  return conn.query_single_row(receipt_echo_revision_sql, {root_key, operation_id}, map_receipt_echo_revision_row);
}

sql::Result<TransferSegmentRow> map_transfer_segment_row(const sql::Row& row) {
  TransferSegmentRow r;
  sql::RowColumns columns(row);
  return segment_columns(columns, r).finish(std::move(r));
}

sql::Result<TransferSegmentFingerprintRow> map_transfer_segment_fingerprint_row(const sql::Row& row) {
  TransferSegmentFingerprintRow r;
  sql::RowColumns columns(row);
  return segment_columns(columns, r.segment)(r.content_fingerprint).finish(std::move(r));
}

sql::Result<TransferSegmentRow> read_transfer_segment_row(sql::Connection& conn, const TransferSegmentKey& key) {
  return conn.query_single_row(transfer_segment_sql,
                               {key.root_key, key.operation_id, key.checkpoint_kind, key.segment_ordinal},
                               map_transfer_segment_row);
}

sql::Result<TransferSegmentFingerprintRow> read_transfer_segment_fingerprint_row(sql::Connection& conn,
                                                                                 const TransferSegmentKey& key) {
  return conn.query_single_row(transfer_segment_fingerprint_sql,
                               {key.root_key, key.operation_id, key.checkpoint_kind, key.segment_ordinal},
                               map_transfer_segment_fingerprint_row);
}

}  // namespace velmora::core
