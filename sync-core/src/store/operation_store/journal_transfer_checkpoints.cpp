#include "store/operation_store/journal_transfer_checkpoints.h"

#include <limits>
#include <string>
#include <utility>

#include "model/operation/upload_segments.h"
#include "store/operation_store/journal_counters.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_transaction.h"
#include "store/operation_store/journal_upload_failure.h"

namespace velmora::core {
namespace {

constexpr std::uint64_t checkpoint_int64_limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

constexpr std::string_view committed_before_sql =
    "SELECT count(*) FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2 AND checkpoint_kind=?3 "
    "AND committed=1 AND segment_ordinal<?4";

constexpr std::string_view insert_segment_sql =
    "INSERT INTO transfer_checkpoints(root_key,operation_id,checkpoint_kind,segment_ordinal,range_start,"
    "range_end_exclusive,logical_bytes,content_revision,content_fingerprint,committed) "
    "VALUES (?1,?2,'logical',?3,?4,?5,?6,?7,?8,1)";

// Fenced by the attempt, its lease and its running state.
constexpr std::string_view raise_revision_sql =
    "UPDATE operation_attempts SET checkpoint_revision=checkpoint_revision+1 WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=?3 AND lease_generation=?4 AND state='running'";

// The segment the report must be, by the segment rule; the range columns
// stay NULL for the one segment of a single request.
struct SegmentRow {
  std::int64_t ordinal = 0;
  std::optional<std::int64_t> range_start;
  std::optional<std::int64_t> range_end_exclusive;
  std::int64_t logical_bytes = 0;
  std::int64_t content_revision = 0;
  std::string fingerprint;
};

std::expected<SegmentRow, StoreError> expected_segment(const UploadSegmentOutcome& o) {
  const UploadContentPayloadV1& u = o.attempt.upload;
  const std::uint64_t n = o.segment_ordinal;
  const bool single = is_single_request_upload(u);
  if (single && n != 0) return journal_refusal(journal_invalid_transition, "a single request has one segment");
  if (!single) {
    const std::uint64_t part = upload_segment_part_bytes(u);
    if (part != 0 && (n > std::numeric_limits<std::uint64_t>::max() / part ||
                      n * part > std::numeric_limits<std::uint64_t>::max() - part)) {
      return journal_refusal(journal_invalid_operation, "segment range overflows");
    }
  }
  const auto bounds = upload_segment_bounds(u, n);
  const bool empty_file = u.snapshot_size == 0 && n == 0;
  if (!bounds || (!empty_file && bounds->start >= bounds->end_exclusive)) {
    return journal_refusal(journal_invalid_transition, "the upload has no such segment");
  }
  if (o.range_end_exclusive < o.range_start || o.range_start != bounds->start ||
      o.range_end_exclusive != bounds->end_exclusive) {
    return journal_refusal(journal_invalid_transition, "reported range is not the segment's");
  }
  if (n > checkpoint_int64_limit || u.expected_revision > checkpoint_int64_limit || bounds->end_exclusive > checkpoint_int64_limit) {
    return journal_refusal(journal_invalid_operation, "segment numbers out of range");
  }
  SegmentRow row;
  row.ordinal = static_cast<std::int64_t>(n);
  if (!single) {
    row.range_start = static_cast<std::int64_t>(bounds->start);
    row.range_end_exclusive = static_cast<std::int64_t>(bounds->end_exclusive);
  }
  row.logical_bytes = static_cast<std::int64_t>(bounds->end_exclusive - bounds->start);
  row.content_revision = static_cast<std::int64_t>(u.expected_revision);
  row.fingerprint = format_segment_fingerprint(o.part_proof, o.content_digest);
  return row;
}

bool same_segment(const TransferCheckpointRow& stored, const SegmentRow& s) {
  return stored.range_start == s.range_start && stored.range_end_exclusive == s.range_end_exclusive &&
         stored.logical_bytes == s.logical_bytes && stored.content_revision == s.content_revision &&
         stored.content_fingerprint == s.fingerprint && stored.committed;
}

std::expected<std::int64_t, StoreError> count_before(sql::Connection& conn, std::string_view root_key,
                                                     std::string_view operation_id, std::string_view kind,
                                                     std::int64_t ordinal) {
  auto count = conn.query_i64(committed_before_sql, {root_key, operation_id, kind, ordinal});
  if (!count) return journal_failure(stage_read, count.error());
  return *count;
}

std::expected<std::optional<TransferCheckpointRow>, StoreError> load_segment(sql::Connection& conn,
                                                                             std::string_view root_key,
                                                                             std::string_view operation_id,
                                                                             std::string_view kind,
                                                                             std::int64_t ordinal) {
  auto row = read_transfer_checkpoint(conn, root_key, operation_id, kind, ordinal);
  if (!row) return journal_failure(stage_read, row.error());
  return std::move(*row);
}

using Committed = std::expected<OutcomeCommitResult, StoreError>;

// The steps after the running-attempt check, in the order the rows are
// proven: the segment's geometry, its turn, a replay, then the write.
Committed record_segment(StateStore& store, const RootKey& root_key, const OperationId& operation_id,
                         const UploadSegmentOutcome& o) {
  auto segment = expected_segment(o);
  if (!segment) return std::unexpected(std::move(segment.error()));
  sql::Connection& conn = store.connection();
  const std::string_view root = root_key.view();
  const std::string_view op = operation_id.view();

  auto before = count_before(conn, root, op, logical_checkpoint_kind, segment->ordinal);
  if (!before) return std::unexpected(std::move(before.error()));
  if (*before != segment->ordinal) return journal_refusal(journal_invalid_transition, "segment out of turn");

  auto stored = load_segment(conn, root, op, logical_checkpoint_kind, segment->ordinal);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    if (!same_segment(**stored, *segment)) {
      return journal_refusal(journal_checkpoint_mismatch, "segment recorded differently");
    }
    return OutcomeCommitResult::unchanged();
  }

  if (o.attempt.attempt_number > checkpoint_int64_limit || o.attempt.lease_generation > checkpoint_int64_limit) {
    return journal_refusal(journal_invalid_operation, "attempt number or lease out of range");
  }
  const auto attempt = static_cast<std::int64_t>(o.attempt.attempt_number);
  auto room = require_attempt_counter_room(conn, root, op, attempt, AttemptCounter::checkpoint_revision);
  if (!room) return std::unexpected(std::move(room.error()));
  auto inserted = conn.execute(insert_segment_sql, {root, op, segment->ordinal, segment->range_start,
                                                    segment->range_end_exclusive, segment->logical_bytes,
                                                    segment->content_revision, segment->fingerprint});
  if (!inserted) return journal_failure(stage_write_checkpoint, inserted.error());
  auto raised = conn.execute(raise_revision_sql,
                             {root, op, attempt, static_cast<std::int64_t>(o.attempt.lease_generation)});
  if (!raised) return journal_failure(stage_write_checkpoint, raised.error());
  if (*raised != 1) return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
  return OutcomeCommitResult{true, attempt, OutcomeEffect::checkpoint_recorded, CheckpointKindCode::logical};
}

}  // namespace

CheckpointKindCode checkpoint_kind_code(std::string_view kind) noexcept {
  if (kind == logical_checkpoint_kind) return CheckpointKindCode::logical;
  if (kind == range_checkpoint_kind) return CheckpointKindCode::range;
  return CheckpointKindCode::other;
}

std::expected<OutcomeCommitResult, StoreError> record_upload_segment(StateStore& store, const RootKey& root_key,
                                                                     const UploadSegmentOutcome& outcome) {
  auto operation_id = OperationId::from(outcome.attempt.operation_id);
  if (!operation_id) return journal_refusal(journal_invalid_operation, "operation id of the upload");
  return journal_transaction(store, [&]() -> Committed {
    auto matches = upload_outcome_matches_running_attempt(store, root_key, outcome.attempt);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) return journal_refusal(journal_invalid_transition, "the report is not the running upload's");
    return record_segment(store, root_key, *operation_id, outcome);
  });
}

std::expected<std::int64_t, StoreError> count_committed_segments_before(StateStore& store, const RootKey& root_key,
                                                                        const OperationId& operation_id,
                                                                        std::string_view kind, std::int64_t ordinal) {
  return count_before(store.connection(), root_key.view(), operation_id.view(), kind, ordinal);
}

std::expected<std::optional<TransferCheckpointRow>, StoreError> load_transfer_segment(StateStore& store,
                                                                                      const RootKey& root_key,
                                                                                      const OperationId& operation_id,
                                                                                      std::string_view kind,
                                                                                      std::int64_t ordinal) {
  return load_segment(store.connection(), root_key.view(), operation_id.view(), kind, ordinal);
}

}  // namespace velmora::core
