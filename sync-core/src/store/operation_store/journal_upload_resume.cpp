#include "store/operation_store/journal_upload_resume.h"

#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/operation/upload_digests.h"
#include "model/operation/upload_segments.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_rows.h"
#include "store/operation_store/journal_transaction.h"
#include "store/operation_store/journal_transfer_checkpoints.h"
#include "store/operation_store/journal_upload_failure.h"

namespace velmora::core {
namespace {

using Source = std::array<std::uint8_t, 16>;

std::unexpected<StoreError> bad_row(std::string detail) {
  return journal_refusal(journal_invalid_stored_data, std::move(detail));
}

// Folds the rows one by one; the first refusal ends the replay.
class SegmentReplay {
 public:
  SegmentReplay(std::string_view operation_id, const UploadContentPayloadV1& upload)
      : operation_id_(operation_id),
        upload_(upload),
        single_(is_single_request_upload(upload)),
        contract_(upload.checksum_contract ? &std::get<OrderedMultipartMd5V1>(*upload.checksum_contract) : nullptr) {}

  std::expected<void, StoreError> accept(const TransferCheckpointRow& row) {
    if (auto shape = check_shape(row); !shape) return shape;
    auto source = single_ ? single_source(row) : contract_ ? part_source(row) : plain_source(row);
    if (!source) return std::unexpected(std::move(source.error()));
    const auto n = static_cast<std::uint64_t>(row.segment_ordinal);
    if (n != prefix_.next_ordinal) return bad_row("segment out of order");
    if (prefix_.source_value && *prefix_.source_value != *source) return bad_row("segment of another source");
    prefix_.source_value = *source;
    prefix_.next_ordinal = n + 1;
    prefix_.any_segment = true;
    return {};
  }

  std::expected<UploadSourcePrefix, StoreError> finish() && {
    if (contract_) {
      if (contract_->part_count == 0) return bad_row("checksum contract without parts");
      if (prefix_.next_ordinal == contract_->part_count && parts_md5_.finish() != contract_->storage_md5) {
        return journal_refusal(journal_checkpoint_mismatch, "parts do not make the storage checksum");
      }
    }
    return std::move(prefix_);
  }

 private:
  // The columns on their own, then the segment rule for the row's ordinal.
  std::expected<void, StoreError> check_shape(const TransferCheckpointRow& row) const {
    if (row.segment_ordinal < 0 || row.logical_bytes < 0 ||
        row.range_start.has_value() != row.range_end_exclusive.has_value() ||
        (row.range_start && (*row.range_start < 0 || *row.range_end_exclusive < 0))) {
      return bad_row("segment numbers");
    }
    if (row.kind != logical_checkpoint_kind || row.content_revision != static_cast<std::int64_t>(upload_.expected_revision)) {
      return bad_row("segment of another kind or revision");
    }
    if (!contract_ && !(row.content_fingerprint && plain_fingerprint_source(*row.content_fingerprint))) {
      return bad_row("segment fingerprint");
    }
    const auto n = static_cast<std::uint64_t>(row.segment_ordinal);
    if (single_) {
      if (n != 0 || row.range_start || static_cast<std::uint64_t>(row.logical_bytes) > upload_.snapshot_size) {
        return bad_row("segment of a single request");
      }
      return {};
    }
    const auto bounds = upload_segment_bounds(upload_, n);
    if (!bounds || !row.range_start || static_cast<std::uint64_t>(*row.range_start) != bounds->start ||
        static_cast<std::uint64_t>(*row.range_end_exclusive) != bounds->end_exclusive ||
        static_cast<std::uint64_t>(row.logical_bytes) != bounds->end_exclusive - bounds->start) {
      return bad_row("segment outside the segment rule");
    }
    return {};
  }

  std::expected<Source, StoreError> single_source(const TransferCheckpointRow& row) const {
    if (prefix_.any_segment || static_cast<std::uint64_t>(row.logical_bytes) != upload_.snapshot_size || contract_ ||
        !row.content_fingerprint) {
      return bad_row("single request segment");
    }
    auto source = plain_fingerprint_source(*row.content_fingerprint);
    if (!source) return bad_row("segment fingerprint");
    return *source;
  }

  std::expected<Source, StoreError> plain_source(const TransferCheckpointRow& row) const {
    return *plain_fingerprint_source(*row.content_fingerprint);
  }

  // A part under the checksum contract proves itself: its authenticator binds
  // it to this upload, ordinal and range, and its storage object is the one
  // every other part went to.
  std::expected<Source, StoreError> part_source(const TransferCheckpointRow& row) {
    if (!row.range_start || !row.content_fingerprint) return bad_row("part without its range or proof");
    auto proof = parse_segment_part_proof(*row.content_fingerprint);
    if (!proof) return bad_row("part proof text");
    const auto n = static_cast<std::uint64_t>(row.segment_ordinal);
    const auto start = static_cast<std::uint64_t>(*row.range_start);
    const auto end = static_cast<std::uint64_t>(*row.range_end_exclusive);
    if (upload_part_authenticator(proof->storage, proof->part_md5, operation_id_, upload_, n, start, end) !=
        proof->authenticator) {
      return journal_refusal(journal_checkpoint_mismatch, "part proof does not authenticate");
    }
    if (storage_key_ && *storage_key_ != proof->storage.storage_key) {
      return journal_refusal(journal_checkpoint_mismatch, "part of another storage object");
    }
    if (!prefix_.digest.update_range(n, start, end, proof->storage.part_sha256, proof->part_md5)) {
      return journal_refusal(journal_checkpoint_mismatch, "part does not continue the prefix");
    }
    storage_key_ = proof->storage.storage_key;
    parts_md5_.update(proof->part_md5);
    return upload_storage_context(proof->storage.storage_key);
  }

  std::string_view operation_id_;
  const UploadContentPayloadV1& upload_;
  bool single_;
  const OrderedMultipartMd5V1* contract_;
  UploadSourcePrefix prefix_;
  std::optional<Digest32> storage_key_;
  Md5 parts_md5_;
};

// The next segment after the prefix, or none when the upload is complete.
std::expected<UploadResumePlan, StoreError> plan_after(const UploadContentPayloadV1& upload,
                                                       UploadSourcePrefix prefix) {
  if (is_single_request_upload(upload)) {
    if (prefix.any_segment) return UploadResumePlan{};
    return UploadResumePlan{UploadResumePoint{0, 0, upload.snapshot_size, std::move(prefix), std::nullopt}};
  }
  const auto count = upload_segment_count(upload);
  if (!count) return bad_row("segment count of the upload");
  const std::uint64_t k = prefix.next_ordinal;
  if (k > *count) return bad_row("more segments than the upload has");
  if (k == *count) return UploadResumePlan{};
  const auto bounds = upload_segment_bounds(upload, k);
  if (!bounds) return bad_row("next segment of the upload");
  UploadResumePoint point{k, bounds->start, bounds->end_exclusive, std::move(prefix), std::nullopt};
  if (upload.checksum_contract) point.prefix_digest = point.prefix.digest.finish_copy();
  return UploadResumePlan{std::move(point)};
}

}  // namespace

std::expected<UploadSourcePrefix, StoreError> replay_upload_source_prefix(StateStore& store, const RootKey& root_key,
                                                                          const OperationId& operation_id,
                                                                          const UploadContentPayloadV1& upload) {
  if (upload.expected_revision > sql::max_integer) return journal_refusal(journal_invalid_operation, "content revision");
  auto rows = read_committed_transfer_checkpoints(store.connection(), root_key.view(), operation_id.view());
  if (!rows) return journal_failure(stage_read, rows.error());
  SegmentReplay replay(operation_id.view(), upload);
  for (const TransferCheckpointRow& row : *rows) {
    if (auto accepted = replay.accept(row); !accepted) return std::unexpected(std::move(accepted.error()));
  }
  return std::move(replay).finish();
}

std::expected<UploadResumePlan, StoreError> plan_upload_resume(StateStore& store, const RootKey& root_key,
                                                               const UploadAttemptContext& attempt) {
  if (attempt.lease_generation == 0) return journal_refusal(journal_invalid_transition, "no lease");
  auto operation_id = OperationId::from(attempt.operation_id);
  if (!operation_id) return journal_refusal(journal_invalid_operation, "operation id of the upload");
  // Only reads: the transaction holds the lease and the rows still while
  // they are proven, and is rolled back whatever the answer.
  return journal_transaction(store, [&]() -> std::expected<Kept<UploadResumePlan>, StoreError> {
    auto matches = upload_outcome_matches_running_attempt(store, root_key, attempt);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) return journal_refusal(journal_invalid_transition, "not the running upload's attempt");
    auto prefix = replay_upload_source_prefix(store, root_key, *operation_id, attempt.upload);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    auto plan = plan_after(attempt.upload, std::move(*prefix));
    if (!plan) return std::unexpected(std::move(plan.error()));
    return drop(std::move(*plan));
  });
}

}  // namespace velmora::core
