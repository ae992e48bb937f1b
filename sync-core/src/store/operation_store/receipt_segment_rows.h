#pragma once

// Single-row reads of an operation's mutation receipt and of one segment of
// its transfer checkpoints. Columns keep their storage class; the journal
// interprets state words and ranges. No row is the no-rows failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

// The receipt with the outcome the mutation produced.
struct ReceiptOutcomeRow {
  std::string client_mutation_id;  // lower-case hex of the echo's 32-byte id
  std::string request_fingerprint;
  std::string state;  // "acknowledged", later "reconciled"
  std::optional<std::string> semantic_result;
  std::optional<std::int64_t> content_version;
};
sql::Result<ReceiptOutcomeRow> map_receipt_outcome_row(const sql::Row& row);
sql::Result<ReceiptOutcomeRow> read_receipt_outcome_row(sql::Connection& conn, std::string_view root_key,
                                                        std::string_view operation_id);

// The receipt with the revision its echo was recognised at (none until then).
struct ReceiptEchoRevisionRow {
  std::string client_mutation_id;
  std::string request_fingerprint;
  std::string state;
  std::optional<std::int64_t> authoritative_echo_revision;
};
sql::Result<ReceiptEchoRevisionRow> map_receipt_echo_revision_row(const sql::Row& row);
sql::Result<ReceiptEchoRevisionRow> read_receipt_echo_revision_row(sql::Connection& conn, std::string_view root_key,
                                                                   std::string_view operation_id);

// One transfer checkpoint segment; a whole-file segment has no range.
struct TransferSegmentRow {
  std::int64_t logical_bytes = 0;
  std::int64_t committed = 0;
  std::optional<std::int64_t> range_start;
  std::optional<std::int64_t> range_end_exclusive;
};
// The same with the fingerprint of the content it belongs to.
struct TransferSegmentFingerprintRow {
  TransferSegmentRow segment;
  std::optional<std::string> content_fingerprint;
};
struct TransferSegmentKey {
  std::string_view root_key;
  std::string_view operation_id;
  std::string_view checkpoint_kind;
  std::int64_t segment_ordinal = 0;
};
sql::Result<TransferSegmentRow> map_transfer_segment_row(const sql::Row& row);
sql::Result<TransferSegmentFingerprintRow> map_transfer_segment_fingerprint_row(const sql::Row& row);
sql::Result<TransferSegmentRow> read_transfer_segment_row(sql::Connection& conn, const TransferSegmentKey& key);
sql::Result<TransferSegmentFingerprintRow> read_transfer_segment_fingerprint_row(sql::Connection& conn,
                                                                                 const TransferSegmentKey& key);

}  // namespace velmora::core
