#include "store/operation_store/journal_verification_checkpoints.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/transfer_segment_fit.h"
#include "model/operation/upload_segments.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_rows.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace {

// Any transfer but a large upload leaves at most this many committed rows.
constexpr std::uint32_t max_committed_rows = 512;

// The shared row reader takes any non-zero `committed` as set; its domain is
// asked here.
constexpr std::string_view committed_flag_out_of_domain_sql =
    "SELECT EXISTS(SELECT 1 FROM transfer_checkpoints WHERE root_key=?1 AND committed NOT IN (0,1))";

constexpr std::string_view committed_rows_sql =
    "SELECT checkpoint.operation_id,task.intent,task.payload,checkpoint.checkpoint_kind,checkpoint.segment_ordinal,"
    "checkpoint.range_start,checkpoint.range_end_exclusive,checkpoint.logical_bytes,checkpoint.content_revision,"
    "checkpoint.content_fingerprint FROM transfer_checkpoints AS checkpoint JOIN operation_tasks AS task"
    " ON task.root_key=checkpoint.root_key AND task.operation_id=checkpoint.operation_id"
    " WHERE checkpoint.root_key=?1 AND checkpoint.committed=1"
    " ORDER BY checkpoint.operation_id,checkpoint.segment_ordinal,checkpoint.checkpoint_kind";

struct CommittedRow {
  std::string operation_id;
  std::string intent;
  std::string payload;
  std::string kind;
  std::int64_t segment_ordinal = 0;
  std::optional<std::int64_t> range_start;
  std::optional<std::int64_t> range_end_exclusive;
  std::int64_t logical_bytes = 0;
  std::optional<std::int64_t> content_revision;
  std::optional<std::string> content_fingerprint;
};

sql::Result<CommittedRow> read_committed_row(const sql::Row& row) {
  CommittedRow r;
  return sql::RowColumns(row)(r.operation_id)(r.intent)(r.payload)(r.kind)(r.segment_ordinal)(r.range_start)(
             r.range_end_exclusive)(r.logical_bytes)(r.content_revision)(r.content_fingerprint)
      .finish(std::move(r));
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

bool well_formed(const TransferCheckpointRow& r) {
  return !blank(r.kind) && r.kind.size() <= 1024 && r.segment_ordinal >= 0 && r.logical_bytes >= 0 &&
         (!r.content_revision || *r.content_revision >= 0) &&
         (!r.range_start || *r.range_start >= 0) &&
         (!r.range_end_exclusive ||
          (*r.range_end_exclusive >= 0 && (!r.range_start || *r.range_end_exclusive > *r.range_start)));
}

// The upload being walked: rows come ordered by operation, then ordinal.
struct UploadWalk {
  std::string operation_id;
  std::int64_t expected_ordinal = 0;
  std::optional<StorageContext> context;
};

// Rows of one operation share their task: decode its payload once.
struct DecodedTask {
  std::string operation_id;
  OperationIntent intent{};
  OperationPayload payload;
};

std::expected<void, StoreError> decode_task(const CommittedRow& row, std::optional<DecodedTask>& task) {
  if (task && task->operation_id == row.operation_id) return {};
  auto intent = operation_intent_from_word(row.intent);
  if (!intent) return journal_broken("checkpoint task intent unknown");
  auto document = json::read<StoredOperationPayloadDocument>(row.payload);
  if (!document) return journal_broken("checkpoint task payload does not decode");
  task = DecodedTask{row.operation_id, *intent, std::move(document->payload)};
  return {};
}

std::expected<std::optional<StorageContext>, StoreError> upload_row_context(const CommittedRow& row,
                                                                            const UploadContentPayloadV1& upload) {
  if (upload.checksum_contract) {
    if (!row.range_start || !row.range_end_exclusive || !row.content_fingerprint) {
      return journal_broken("part proof or range missing");
    }
    auto proof = verify_upload_part_proof(*row.content_fingerprint, row.operation_id, upload,
                                          static_cast<std::uint64_t>(row.segment_ordinal),
                                          static_cast<std::uint64_t>(*row.range_start),
                                          static_cast<std::uint64_t>(*row.range_end_exclusive));
    if (!proof) return std::unexpected(std::move(proof.error()));
    return upload_storage_context(proof->storage.storage_key);
  }
  if (!is_single_request_upload(upload)) {
    auto context = plain_fingerprint_context(row.content_fingerprint);
    if (!context) return std::unexpected(std::move(context.error()));
    return *context;
  }
  return std::optional<StorageContext>{};
}

std::expected<void, StoreError> verify_upload_row(const CommittedRow& row, const UploadContentPayloadV1& upload,
                                                  UploadWalk& walk) {
  if (row.kind != "logical") return journal_broken("upload checkpoint is not a logical segment");
  if (upload.expected_revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return journal_refusal(journal_invalid_operation, "upload expected revision out of range");
  }
  if (!row.content_revision || static_cast<std::uint64_t>(*row.content_revision) != upload.expected_revision) {
    return journal_broken("upload segment content revision differs from the upload's");
  }
  if (!upload.checksum_contract &&
      (!row.content_fingerprint || !plain_fingerprint_source(*row.content_fingerprint))) {
    return journal_broken("upload segment fingerprint is not a content digest");
  }
  if (row.operation_id != walk.operation_id) walk = UploadWalk{row.operation_id, 0, std::nullopt};
  auto context = upload_row_context(row, upload);
  if (!context) return std::unexpected(std::move(context.error()));
  if (row.segment_ordinal != walk.expected_ordinal) return journal_broken("upload segments are not contiguous");
  if (walk.context) {
    if (!*context || **context != *walk.context) return journal_broken("upload segments name two storage objects");
  } else if (*context) {
    walk.context = *context;
  }
  walk.expected_ordinal = row.segment_ordinal + 1;
  return {};
}

}  // namespace

std::expected<StorageContext, StoreError> plain_fingerprint_context(const std::optional<std::string>& fingerprint) {
  std::optional<StorageContext> context;
  if (fingerprint) context = plain_fingerprint_source(*fingerprint);
  if (!context) return journal_broken("upload segment fingerprint is not a content digest");
  return *context;
}

std::expected<UploadPartProof, StoreError> verify_upload_part_proof(std::string_view fingerprint,
                                                                    std::string_view operation_id,
                                                                    const UploadContentPayloadV1& upload,
                                                                    std::uint64_t segment_ordinal,
                                                                    std::uint64_t range_start,
                                                                    std::uint64_t range_end_exclusive) {
  auto parsed = parse_segment_part_proof(fingerprint);
  if (!parsed) return journal_broken("part proof text malformed");
  const UploadPartProof& proof = *parsed;
  const Digest32 expected = upload_part_authenticator(proof.storage, proof.part_md5, operation_id, upload,
                                                      segment_ordinal, range_start, range_end_exclusive);
  if (expected != proof.authenticator) {
    return journal_refusal(journal_checkpoint_mismatch, "part proof authenticator does not verify");
  }
  return proof;
}

std::expected<void, StoreError> verify_transfer_checkpoint_rows(sql::Connection& conn, const RootKey& root_key) {
  auto rows = read_root_transfer_checkpoints(conn, root_key.view());
  if (!rows) return journal_failure(stage_recovery, rows.error());
  for (const TransferCheckpointRow& row : *rows) {
    if (!well_formed(row)) return journal_broken("transfer checkpoint row out of its domain");
  }
  auto flag = conn.query_i64(committed_flag_out_of_domain_sql, {root_key.view()});
  if (!flag) return journal_failure(stage_recovery, flag.error());
  if (*flag != 0) return journal_broken("transfer checkpoint row out of its domain");
  return {};
}

std::expected<void, StoreError> verify_committed_transfer_checkpoints(sql::Connection& conn,
                                                                      const RootKey& root_key) {
  auto rows = conn.query_rows(committed_rows_sql, {root_key.view()}, &read_committed_row);
  if (!rows) return journal_failure(stage_recovery, rows.error());
  std::map<std::string, std::uint32_t, std::less<>> counts;
  std::optional<DecodedTask> task;
  UploadWalk walk;
  for (const CommittedRow& row : *rows) {
    if (auto decoded = decode_task(row, task); !decoded) return decoded;
    if (!is_large_upload_payload(task->payload, task->intent)) {
      std::uint32_t& count = counts[row.operation_id];
      if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
      if (count > max_committed_rows) return journal_broken("transfer holds too many committed segments");
    }
    if (row.segment_ordinal < 0 || row.logical_bytes < 0 ||
        row.range_start.has_value() != row.range_end_exclusive.has_value() ||
        (row.range_start && (*row.range_start < 0 || *row.range_end_exclusive < 0))) {
      return journal_broken("committed segment out of its domain");
    }
    std::optional<SegmentRange> range;
    if (row.range_start) range = SegmentRange{*row.range_start, *row.range_end_exclusive};
    if (!segment_fits_payload(task->payload, task->intent, row.segment_ordinal, range, row.logical_bytes)) {
      return journal_broken("committed segment does not fit its transfer");
    }
    if (const auto* upload = std::get_if<UploadContentPayloadV1>(&task->payload)) {
      if (auto r = verify_upload_row(row, *upload, walk); !r) return r;
    }
  }
  return {};
}

}  // namespace velmora::core
