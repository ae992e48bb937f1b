#include "store/hydration/range_commit.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"
#include "store/hydration/observed_file.h"
#include "store/item_runtime/content_rows.h"
#include "store/item_runtime/hydration_target.h"
#include "store/item_runtime/resident_range_statements.h"

namespace velmora::core {
namespace {

constexpr std::string_view delete_ranges_sql = resident_range_sql::delete_all;

constexpr std::string_view mark_partial_sql =
    "UPDATE item_runtime_states SET content_version=?1,content_bound_revision=?2,content_fingerprint=?3,"
    "content_presence='partially_resident' WHERE root_key=?4 AND item_id=?5";

constexpr std::string_view insert_range_sql =
    "INSERT INTO resident_ranges(root_key,item_id,content_revision,range_start,range_end_exclusive,committed,"
    "checkpoint_revision) VALUES (?1,?2,?3,?4,?5,1,?6)";

// A checkpoint only grows: a later, smaller report of the same segment never
// lowers what was already durable.
constexpr std::string_view upsert_range_checkpoint_sql =
    "INSERT INTO transfer_checkpoints(root_key,operation_id,checkpoint_kind,segment_ordinal,range_start,"
    "range_end_exclusive,logical_bytes,content_revision,content_fingerprint,committed) "
    "VALUES (?1,?2,'range',?3,?4,?5,?6,?7,?8,1) "
    "ON CONFLICT(root_key,operation_id,checkpoint_kind,segment_ordinal) DO UPDATE SET "
    "logical_bytes=max(transfer_checkpoints.logical_bytes,excluded.logical_bytes),"
    "content_revision=excluded.content_revision,content_fingerprint=excluded.content_fingerprint,committed=1";

constexpr std::string_view confirm_ranges_sql =
    "SELECT EXISTS(SELECT 1 FROM item_runtime_states AS state JOIN resident_ranges AS range ON "
    "range.root_key=state.root_key AND range.item_id=state.item_id WHERE state.root_key=?1 AND state.item_id=?2 "
    "AND state.content_version=?3 AND state.content_bound_revision=?4 AND state.content_fingerprint=?5 AND "
    "state.content_presence='partially_resident' AND range.content_revision=?4 AND range.committed=1 AND "
    "range.range_start<=?6 AND range.range_end_exclusive>=?7)";

constexpr std::string_view confirm_checkpoint_sql =
    "SELECT EXISTS(SELECT 1 FROM transfer_checkpoints WHERE root_key=?1 AND operation_id=?2 AND "
    "checkpoint_kind='range' AND segment_ordinal=?3 AND content_revision=?4 AND content_fingerprint=?5 AND "
    "committed=1)";

std::uint64_t overlap(const ResidentRange& a, const HydrationRange& b) noexcept {
  const auto lo = std::max(a.range_start, b.start);
  const auto hi = std::min(a.range_end_exclusive, b.end);
  return hi > lo ? hi - lo : 0;
}

// After COMMIT reported failure: did the write become durable anyway? Only a
// yes on every check turns the failure into the outcome.
std::expected<RangeCommitOutcome, StoreError> confirm_after_failed_commit(sql::Connection& conn,
                                                                          const RootKey& root_key,
                                                                          const HydratedRangeCommit& commit,
                                                                          RangeCommitOutcome outcome,
                                                                          StoreError commit_failure) {
  const auto& r = commit.request;
  if (!sql::fits_integer(r.content_version) || !sql::fits_integer(r.revision) || !sql::fits_integer(commit.fetched.start) ||
      !sql::fits_integer(commit.fetched.end))
    return std::unexpected(StoreError::invalid_input("content version, revision or fetched range out of range"));
  auto ranges = conn.query_i64(confirm_ranges_sql, {root_key.view(), r.item_id, r.content_version, r.revision,
                                                    r.content_fingerprint, commit.fetched.start, commit.fetched.end});
  if (!ranges) return std::unexpected(store_error_at(StoreOperation::load, ranges.error()));
  bool done = *ranges == 1;
  if (done && r.operation_id) {
    if (!sql::fits_integer(commit.segment_ordinal))
      return std::unexpected(StoreError::invalid_input("segment ordinal out of range"));
    auto checkpoint = conn.query_i64(confirm_checkpoint_sql, {root_key.view(), *r.operation_id, commit.segment_ordinal,
                                                              r.revision, r.content_fingerprint});
    if (!checkpoint) return std::unexpected(store_error_at(StoreOperation::load, checkpoint.error()));
    done = *checkpoint == 1;
  }
  if (done) return outcome;
  return std::unexpected(std::move(commit_failure));
}

using RangeWrite = std::expected<Kept<RangeCommitOutcome>, StoreError>;

// The item's content is nothing yet, or the request's content partly or
// wholly resident.
bool content_accepts_range(const RuntimeContentRow& content, const HydrationRequest& request, std::int64_t version,
                           std::int64_t revision) {
  const bool nothing_resident = !content.version && !content.bound_revision && !content.fingerprint &&
                                content.presence == ContentPresence::online_only;
  const bool same_content = content.version == version && content.bound_revision == revision &&
                            content.fingerprint == request.content_fingerprint &&
                            (content.presence == ContentPresence::partially_resident ||
                             content.presence == ContentPresence::resident);
  return nothing_resident || same_content;
}

// The committed ranges of the revision, as merge input.
std::expected<std::vector<ResidentRange>, StoreError> committed_ranges(sql::Connection& conn, const RootKey& root_key,
                                                                       const HydrationRequest& request,
                                                                       std::int64_t revision) {
  auto rows = read_committed_resident_ranges(conn, root_key, request.item_id, revision);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::write, rows.error()));
  std::vector<ResidentRange> ranges;
  ranges.reserve(rows->size());
  for (const ResidentRangeRow& r : *rows) {
    if (r.range_start < 0 || r.range_end_exclusive < 0 || r.checkpoint_revision < 0)
      return std::unexpected(StoreError::invalid_stored_data("negative resident range value"));
    ranges.push_back(ResidentRange{request.revision, static_cast<std::uint64_t>(r.range_start),
                                   static_cast<std::uint64_t>(r.range_end_exclusive),
                                   static_cast<std::uint64_t>(r.checkpoint_revision)});
  }
  return ranges;
}

// What merging the fetched bytes into the stored ranges gives.
struct MergedRanges {
  std::vector<ResidentRange> ranges;
  RangeCommitOutcome outcome = RangeCommitOutcome::Committed;
  std::uint64_t resident_bytes = 0;  // of the requested range the write belongs to
};

std::expected<MergedRanges, StoreError> merge_fetched(std::vector<ResidentRange> stored,
                                                      const HydratedRangeCommit& commit) {
  const auto& request = commit.request;
  const bool covered = std::any_of(stored.begin(), stored.end(), [&](const ResidentRange& r) {
    return r.range_start <= commit.fetched.start && r.range_end_exclusive >= commit.fetched.end;
  });
  const std::uint64_t fetched_revision = commit.segment_ordinal == std::numeric_limits<std::uint64_t>::max()
                                             ? commit.segment_ordinal
                                             : commit.segment_ordinal + 1;
  stored.push_back(ResidentRange{request.revision, commit.fetched.start, commit.fetched.end, fetched_revision});
  MergedRanges m;
  m.ranges = merge_resident_ranges(std::move(stored));
  if (m.ranges.size() > max_merged_resident_ranges)
    return std::unexpected(StoreError::invalid_input("more than 512 resident ranges"));

  if (commit.segment_ordinal >= request.requested_ranges.size())
    return std::unexpected(StoreError::invalid_input("segment ordinal outside the requested ranges"));
  const auto& requested = request.requested_ranges[static_cast<std::size_t>(commit.segment_ordinal)];
  for (const auto& r : m.ranges) m.resident_bytes += overlap(r, requested);

  if (covered)
    m.outcome = RangeCommitOutcome::AlreadyCovered;
  else if (m.ranges.size() == 1 && m.ranges.front().range_start == 0 &&
           m.ranges.front().range_end_exclusive == request.logical_size)
    m.outcome = RangeCommitOutcome::Complete;
  return m;
}

// The item's ranges are rewritten whole: rows of an older revision or never
// committed go with the rest.
std::expected<void, StoreError> write_ranges(sql::Connection& conn, const RootKey& root_key,
                                             const HydrationRequest& request, const MergedRanges& merged,
                                             std::int64_t version, std::int64_t revision) {
  if (auto d = conn.execute(delete_ranges_sql, {root_key.view(), request.item_id}); !d)
    return std::unexpected(store_db_failure(StoreOperation::write, d.error()));
  // Promotion to resident belongs to the resident content commit, which checks
  // the whole file; here the content stays partial even when complete.
  if (auto u = conn.execute(mark_partial_sql,
                            {version, revision, request.content_fingerprint, root_key.view(), request.item_id});
      !u)
    return std::unexpected(store_db_failure(StoreOperation::write, u.error()));
  for (const auto& m : merged.ranges) {
    if (!sql::fits_integer(m.range_start) || !sql::fits_integer(m.range_end_exclusive) ||
        !sql::fits_integer(m.checkpoint_revision))
      return std::unexpected(StoreError::invalid_input("resident range value out of range"));
    if (auto i = conn.execute(insert_range_sql, {root_key.view(), request.item_id, revision, m.range_start,
                                                 m.range_end_exclusive, m.checkpoint_revision});
        !i)
      return std::unexpected(store_db_failure(StoreOperation::write, i.error()));
  }
  return {};
}

std::expected<void, StoreError> write_range_checkpoint(sql::Connection& conn, const RootKey& root_key,
                                                       const HydratedRangeCommit& commit, const MergedRanges& merged,
                                                       std::int64_t revision) {
  const auto& request = commit.request;
  const auto& requested = request.requested_ranges[static_cast<std::size_t>(commit.segment_ordinal)];
  if (!sql::fits_integer(commit.segment_ordinal) || !sql::fits_integer(requested.start) ||
      !sql::fits_integer(requested.end) || !sql::fits_integer(merged.resident_bytes))
    return std::unexpected(StoreError::invalid_input("checkpoint value out of range"));
  if (auto c = conn.execute(upsert_range_checkpoint_sql,
                            {root_key.view(), *request.operation_id, commit.segment_ordinal, requested.start,
                             requested.end, merged.resident_bytes, revision, request.content_fingerprint});
      !c)
    return std::unexpected(store_db_failure(StoreOperation::write, c.error()));
  return {};
}

RangeWrite write_range(StateStore& store, const RootKey& root_key, const HydratedRangeCommit& commit) {
  const auto& request = commit.request;
  auto current = load_hydration_target_state(store, root_key, request, AttemptState::running);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return drop(RangeCommitOutcome::Stale);

  if (commit.observation) {
    auto observed = advance_to_observed_file(store, root_key, request, *commit.observation, LinkValidation::any);
    if (!observed) return std::unexpected(std::move(observed.error()));
    if (!*observed) return drop(RangeCommitOutcome::Stale);
  }

  auto& conn = store.connection();
  auto content = read_runtime_content(conn, root_key, request.item_id);
  if (!content) return std::unexpected(store_db_failure(StoreOperation::write, content.error()));
  if (!sql::fits_integer(request.content_version) || !sql::fits_integer(request.revision))
    return std::unexpected(StoreError::invalid_input("content version or revision out of range"));
  const auto version = static_cast<std::int64_t>(request.content_version);
  const auto revision = static_cast<std::int64_t>(request.revision);
  if (!content_accepts_range(*content, request, version, revision)) return drop(RangeCommitOutcome::Stale);

  auto stored = committed_ranges(conn, root_key, request, revision);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto merged = merge_fetched(std::move(*stored), commit);
  if (!merged) return std::unexpected(std::move(merged.error()));

  if (auto w = write_ranges(conn, root_key, request, *merged, version, revision); !w)
    return std::unexpected(std::move(w.error()));
  if (request.operation_id) {
    if (auto c = write_range_checkpoint(conn, root_key, commit, *merged, revision); !c)
      return std::unexpected(std::move(c.error()));
  }
  return keep(merged->outcome);
}

}  // namespace

std::vector<ResidentRange> merge_resident_ranges(std::vector<ResidentRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ResidentRange& a, const ResidentRange& b) {
    return a.range_start != b.range_start ? a.range_start < b.range_start
                                          : a.range_end_exclusive < b.range_end_exclusive;
  });
  std::vector<ResidentRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && merged.back().range_end_exclusive >= r.range_start) {
      merged.back().range_end_exclusive = std::max(merged.back().range_end_exclusive, r.range_end_exclusive);
      merged.back().checkpoint_revision = std::max(merged.back().checkpoint_revision, r.checkpoint_revision);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::expected<RangeCommitOutcome, StoreError> commit_hydrated_range(StateStore& store, const RootKey& root_key,
                                                                    const HydratedRangeCommit& commit) {
  // Set once the writes are made, so that a failed COMMIT can be checked
  // against the outcome it was to make durable.
  std::optional<RangeCommitOutcome> written;
  auto committed = in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> RangeWrite {
    auto outcome = write_range(store, root_key, commit);
    if (outcome && outcome->keep_writes) written = outcome->value;
    return outcome;
  });
  if (!committed && written && is_commit_failure(committed.error())) {
    // The connection layer already rolled back what was still open.
    return confirm_after_failed_commit(store.connection(), root_key, commit, *written,
                                       std::move(committed.error()));
  }
  return committed;
}

}  // namespace velmora::core
