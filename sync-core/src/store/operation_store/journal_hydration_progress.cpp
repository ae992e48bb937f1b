#include "store/operation_store/journal_hydration_progress.h"

#include <limits>
#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "store/operation_store/journal_error.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/operation_tasks/task_attempt_lookups.h"

namespace velmora::core {

namespace {

constexpr std::size_t max_requested_ranges = 512;
constexpr std::size_t max_checkpoint_rows = 512;

constexpr std::string_view tree_item_sql =
    "SELECT revision,tombstone,content_hash FROM sync_tree_items WHERE root_key=?1 AND item_id=?2";

constexpr std::string_view checkpoints_sql =
    "SELECT checkpoint_kind,committed,segment_ordinal,logical_bytes,range_start,range_end_exclusive,"
    "content_revision,content_fingerprint FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY segment_ordinal,checkpoint_kind";

std::unexpected<StoreError> progress_broken(std::string detail) {
  return journal_refusal(journal_invalid_stored_data, std::move(detail));
}

sql::Result<HydrationTreeFacts> read_tree(const sql::Row& row) {
  HydrationTreeFacts t;
  return sql::RowColumns(row)(t.revision)(t.tombstone)(t.content_hash).finish(std::move(t));
}

sql::Result<HydrationCheckpointRow> read_checkpoint(const sql::Row& row) {
  HydrationCheckpointRow r;
  return sql::RowColumns(row)(r.checkpoint_kind)(r.committed)(r.segment_ordinal)(r.logical_bytes)(r.range_start)(
             r.range_end_exclusive)(r.content_revision)(r.content_fingerprint)
      .finish(std::move(r));
}

std::expected<std::string, StoreError> single_item(std::string_view affected_identities) {
  auto items = json::read<std::vector<std::string>>(affected_identities);
  if (!items || items->size() != 1 || !is_bounded_identifier(items->front())) {
    return progress_broken("a hydration names exactly one item");
  }
  return std::move(items->front());
}

std::uint64_t range_length(const EncodedRange& r) { return r.end_exclusive > r.start ? r.end_exclusive - r.start : 0; }

}  // namespace

std::expected<HydrationProgressFold, StoreError> HydrationProgressFold::start(
    const OperationPayload& payload, std::optional<std::uint64_t> expected_revision,
    std::optional<HydrationTreeFacts> tree, bool covered_by_directory_delete) {
  HydrationProgressFold fold;
  fold.expected_revision_ = expected_revision;
  fold.tree_ = std::move(tree);
  fold.covered_ = covered_by_directory_delete;
  if (const auto* progress = std::get_if<TransferProgressPayload>(&payload)) {
    fold.progress_ = *progress;
    if (const auto* hydration = std::get_if<HydrationProgress>(progress)) {
      if (hydration->requested_ranges.size() > max_requested_ranges) return progress_broken("more than 512 ranges");
      fold.ranges_ = hydration->requested_ranges;
    }
    auto total = transfer_progress_total_bytes(*progress);
    if (!total) return progress_broken("transfer total overflows");
    fold.total_ = *total;
  }
  if (fold.total_.known && !fold.ranges_.empty()) {
    std::uint64_t sum = 0;
    for (const EncodedRange& r : fold.ranges_) {
      if (range_length(r) > std::numeric_limits<std::uint64_t>::max() - sum) return progress_broken("ranges overflow");
      sum += range_length(r);
    }
    if (sum != fold.total_.bytes) return progress_broken("ranges disagree with the total");
  }
  if (expected_revision && !sql::fits_integer(*expected_revision)) return progress_broken("expected revision out of range");
  if (fold.tree_ && (fold.tree_->revision < 0 || (fold.tree_->tombstone != 0 && fold.tree_->tombstone != 1))) {
    return progress_broken("tree item out of range");
  }
  return fold;
}

std::expected<void, StoreError> HydrationProgressFold::check_row(const HydrationCheckpointRow& row) const {
  if (row.checkpoint_kind != "range" || row.committed != 1) return progress_broken("not a committed range checkpoint");
  if (row.segment_ordinal < 0 || (last_ordinal_ && row.segment_ordinal <= *last_ordinal_)) {
    return progress_broken("checkpoint ordinals out of order");
  }
  if (rows_ >= max_checkpoint_rows) return progress_broken("more than 512 checkpoints");
  if (row.logical_bytes < 0 || row.range_start.has_value() != row.range_end_exclusive.has_value() ||
      row.range_start.value_or(0) < 0 || row.range_end_exclusive.value_or(0) < 0) {
    return progress_broken("checkpoint range out of shape");
  }
  // Every row must name the revision the task downloads.
  if (!row.content_revision || *row.content_revision < 0 || !expected_revision_ ||
      static_cast<std::uint64_t>(*row.content_revision) != *expected_revision_) {
    return progress_broken("checkpoint of another revision");
  }
  if (!row.content_fingerprint || !is_bounded_identifier(*row.content_fingerprint)) {
    return progress_broken("checkpoint without a fingerprint");
  }
  std::optional<SegmentRange> range;
  if (row.range_start) range = SegmentRange{*row.range_start, *row.range_end_exclusive};
  if (!progress_ || segment_fits_transfer_progress(*progress_, OperationIntent::hydrate_range, row.segment_ordinal,
                                                   range, row.logical_bytes) != true) {
    return progress_broken("checkpoint does not fit the requested ranges");
  }
  const auto ordinal = static_cast<std::size_t>(row.segment_ordinal);
  if (ordinal >= ranges_.size() || !range || static_cast<std::uint64_t>(range->start) != ranges_[ordinal].start ||
      static_cast<std::uint64_t>(range->end_exclusive) != ranges_[ordinal].end_exclusive) {
    return progress_broken("checkpoint is not its requested range");
  }
  if (fingerprint_ && *fingerprint_ != *row.content_fingerprint) return progress_broken("checkpoints of two contents");
  return check_tree(*row.content_fingerprint);
}

// A newer remote revision is not compared; the downloaded one must still be
// the live item with this content.
std::expected<void, StoreError> HydrationProgressFold::check_tree(const std::string& fingerprint) const {
  if (!tree_) return {};
  const auto revision = static_cast<std::uint64_t>(tree_->revision);
  if (revision < *expected_revision_) return progress_broken("tree item older than the download");
  if (revision > *expected_revision_) return {};
  if (tree_->tombstone == 1 && !covered_) return progress_broken("downloaded item is a tombstone");
  if (!tree_->content_hash || *tree_->content_hash != fingerprint) return progress_broken("tree item holds other content");
  return {};
}

std::expected<void, StoreError> HydrationProgressFold::add(const HydrationCheckpointRow& row) {
  if (auto r = check_row(row); !r) return r;
  const auto bytes = static_cast<std::uint64_t>(row.logical_bytes);
  const EncodedRange& requested = ranges_[static_cast<std::size_t>(row.segment_ordinal)];
  if (bytes != range_length(requested)) all_full_ = false;
  if (bytes > std::numeric_limits<std::uint64_t>::max() - done_) return progress_broken("done bytes overflow");
  if (total_.known && done_ + bytes > total_.bytes) return progress_broken("more bytes done than the total");
  done_ += bytes;
  if (!fingerprint_) fingerprint_ = row.content_fingerprint;
  last_ordinal_ = row.segment_ordinal;
  ++rows_;
  return {};
}

std::expected<HydrationTransferProgress, StoreError> HydrationProgressFold::finish(
    std::optional<AttemptState> latest_state) const {
  HydrationTransferProgress p{total_.known, total_.bytes, done_, false};
  p.complete = rows_ > 0 && !ranges_.empty() && rows_ == ranges_.size() && all_full_ && total_.known &&
               done_ == total_.bytes;
  if (latest_state == AttemptState::succeeded && !p.complete) return progress_broken("succeeded download is incomplete");
  return p;
}

std::expected<HydrationTransferProgress, StoreError> load_hydration_progress(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id, const OperationPayload& payload,
    std::optional<std::uint64_t> expected_revision, std::string_view affected_identities,
    std::optional<AttemptState> latest_state) {
  auto item = single_item(affected_identities);
  if (!item) return std::unexpected(std::move(item.error()));
  auto tree = sql::optional_row(store.connection().query_single_row(tree_item_sql, {root_key.view(), *item},
                                                                    &read_tree));
  if (!tree) return journal_failure(stage_read, tree.error());
  auto covered = hydration_covered_by_sealed_folder_delete(store, root_key, operation_id);
  if (!covered) return journal_refusal(journal_sqlite, "read: " + covered.error().describe());
  auto fold = HydrationProgressFold::start(payload, expected_revision, std::move(*tree), *covered);
  if (!fold) return std::unexpected(std::move(fold.error()));
  auto rows = store.connection().query_rows(checkpoints_sql, {root_key.view(), operation_id.view()},
                                            &read_checkpoint);
  if (!rows) return journal_failure(stage_read, rows.error());
  for (const HydrationCheckpointRow& row : *rows) {
    if (auto r = fold->add(row); !r) return std::unexpected(std::move(r.error()));
  }
  return fold->finish(latest_state);
}

}  // namespace velmora::core
