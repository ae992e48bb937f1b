#include "store/hydration/range_commit.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "store/item_runtime/hydration_target.h"
#include "store/item_runtime/resident_range_statements.h"
#include "store/local_objects/hydrated_object_usn.h"
#include "operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {


// The validated USN never moves backwards, and only the file the link is
// bound to under this epoch may move it.
constexpr std::string_view advance_link_usn_sql =
    "UPDATE platform_item_links SET last_validated_usn=?1 WHERE root_key=?2 AND item_id=?3 AND link_token=?4 "
    "AND identity_generation=?5 AND link_state='present' AND platform_local_identity=?6 "
    "AND last_validated_usn<=?1";

constexpr std::string_view read_content_sql =
    "SELECT content_version,content_bound_revision,content_fingerprint,content_presence FROM item_runtime_states "
    "WHERE root_key=?1 AND item_id=?2";

constexpr std::string_view read_committed_ranges_sql =
    "SELECT range_start,range_end_exclusive,checkpoint_revision FROM resident_ranges WHERE root_key=?1 AND "
    "item_id=?2 AND content_revision=?3 AND committed=1 ORDER BY range_start,range_end_exclusive";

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

struct ContentColumns {
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> bound_revision;
  std::optional<std::string> fingerprint;
  std::string presence;
};

std::uint64_t overlap(const ResidentRange& a, const HydrationRange& b) noexcept {
  const auto lo = std::max(a.range_start, b.start);
  const auto hi = std::min(a.range_end_exclusive, b.end);
  return hi > lo ? hi - lo : 0;
}

// After COMMIT reported failure: did the write become durable anyway? Only a
// yes on every check turns the failure into the outcome.
std::expected<RangeCommitOutcome, StoreError> confirm_after_failed_commit(sql::Connection& conn,
                                                                          std::string_view root_key,
                                                                          const HydratedRangeCommit& commit,
                                                                          RangeCommitOutcome outcome,
                                                                          const sql::DatabaseError& commit_error) {
  const auto& r = commit.request;
  if (!sql::fits_integer(r.content_version) || !sql::fits_integer(r.revision) || !sql::fits_integer(commit.fetched.start) ||
      !sql::fits_integer(commit.fetched.end))
    return std::unexpected(StoreError::invalid_input("content version, revision or fetched range out of range"));
  auto ranges = conn.query_i64(confirm_ranges_sql, {root_key, r.item_id, r.content_version, r.revision,
                                                    r.content_fingerprint, commit.fetched.start, commit.fetched.end});
  if (!ranges) return std::unexpected(store_error_at(StoreOperation::load, ranges.error()));
  bool done = *ranges == 1;
  if (done && r.operation_id) {
    if (!sql::fits_integer(commit.segment_ordinal))
      return std::unexpected(StoreError::invalid_input("segment ordinal out of range"));
    auto checkpoint = conn.query_i64(confirm_checkpoint_sql, {root_key, *r.operation_id, commit.segment_ordinal,
                                                              r.revision, r.content_fingerprint});
    if (!checkpoint) return std::unexpected(store_error_at(StoreOperation::load, checkpoint.error()));
    done = *checkpoint == 1;
  }
  if (done) return outcome;
  return std::unexpected(store_error_at(StoreOperation::commit, commit_error));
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

std::expected<RangeCommitOutcome, StoreError> commit_hydrated_range(StateStore& store, std::string_view root_key,
                                                                    const HydratedRangeCommit& commit) {
  if (!is_bounded_identifier(root_key)) return std::unexpected(StoreError::invalid_input("root key"));
  const auto& request = commit.request;
  auto& conn = store.connection();

  auto tx = conn.begin(sql::TransactionBehavior::deferred);
  if (!tx) return std::unexpected(store_error_at(StoreOperation::begin_transaction, tx.error()));

  // Every early return below leaves through here, so nothing half-written
  // survives a refusal.
  auto fail = [&](StoreError e) -> std::expected<RangeCommitOutcome, StoreError> {
    tx->abandon();
    return std::unexpected(std::move(e));
  };
  auto stale = [&]() -> std::expected<RangeCommitOutcome, StoreError> {
    tx->abandon();
    return RangeCommitOutcome::Stale;
  };
  auto write_error = [&](const sql::DatabaseError& e) { return fail(store_db_failure(StoreOperation::write, e)); };

  auto current = load_hydration_target_state(store, root_key, request, AttemptState::running);
  if (!current) return fail(current.error());
  if (!*current) return stale();

  if (commit.observation) {
    auto advanced = advance_hydrated_object_usn(store, root_key, request, *commit.observation);
    if (!advanced) return fail(advanced.error());
    if (!*advanced) return stale();
    if (!sql::fits_integer(commit.observation->usn) || !sql::fits_integer(request.link_identity_generation))
      return fail(StoreError::invalid_input("observed usn or link generation out of range"));
    auto changed = conn.execute(advance_link_usn_sql,
                                {commit.observation->usn, root_key, request.item_id, request.link_token.bytes(),
                                 request.link_identity_generation, commit.observation->platform_key.bytes()});
    if (!changed) return write_error(changed.error());
    if (*changed != 1) return stale();
  }

  auto content = conn.query_single_row(read_content_sql, {root_key, request.item_id},
                                       [](const sql::Row& row) -> sql::Result<ContentColumns> {
                                         auto v = row.opt_i64(0);
                                         if (!v) return std::unexpected(v.error());
                                         auto b = row.opt_i64(1);
                                         if (!b) return std::unexpected(b.error());
                                         auto f = row.opt_text(2);
                                         if (!f) return std::unexpected(f.error());
                                         auto p = row.text(3);
                                         if (!p) return std::unexpected(p.error());
                                         return ContentColumns{*v, *b, std::move(*f), std::move(*p)};
                                       });
  if (!content) return write_error(content.error());
  if (!sql::fits_integer(request.content_version) || !sql::fits_integer(request.revision))
    return fail(StoreError::invalid_input("content version or revision out of range"));
  const auto version = static_cast<std::int64_t>(request.content_version);
  const auto revision = static_cast<std::int64_t>(request.revision);
  const bool nothing_resident = !content->version && !content->bound_revision && !content->fingerprint &&
                                content->presence == "online_only";
  const bool same_content = content->version == version && content->bound_revision == revision &&
                            content->fingerprint == request.content_fingerprint &&
                            (content->presence == "partially_resident" || content->presence == "resident");
  if (!nothing_resident && !same_content) return stale();

  bool stored_negative = false;
  auto stored = conn.query_rows(read_committed_ranges_sql, {root_key, request.item_id, revision},
                                [&](const sql::Row& row) -> sql::Result<ResidentRange> {
                                  std::int64_t v[3];
                                  for (int i = 0; i < 3; ++i) {
                                    auto c = row.i64(i);
                                    if (!c) return std::unexpected(c.error());
                                    if (*c < 0) stored_negative = true;
                                    v[i] = *c;
                                  }
                                  return ResidentRange{request.revision, static_cast<std::uint64_t>(v[0]),
                                                       static_cast<std::uint64_t>(v[1]),
                                                       static_cast<std::uint64_t>(v[2])};
                                });
  if (!stored) return write_error(stored.error());
  if (stored_negative) return fail(StoreError::invalid_stored_data("negative resident range value"));

  const bool covered = std::any_of(stored->begin(), stored->end(), [&](const ResidentRange& r) {
    return r.range_start <= commit.fetched.start && r.range_end_exclusive >= commit.fetched.end;
  });

  const std::uint64_t fetched_revision = commit.segment_ordinal == std::numeric_limits<std::uint64_t>::max()
                                             ? commit.segment_ordinal
                                             : commit.segment_ordinal + 1;
  stored->push_back(ResidentRange{request.revision, commit.fetched.start, commit.fetched.end, fetched_revision});
  const auto merged = merge_resident_ranges(std::move(*stored));
  if (merged.size() > max_merged_resident_ranges)
    return fail(StoreError::invalid_input("more than 512 resident ranges"));

  if (commit.segment_ordinal >= request.requested_ranges.size())
    return fail(StoreError::invalid_input("segment ordinal outside the requested ranges"));
  const auto& requested = request.requested_ranges[static_cast<std::size_t>(commit.segment_ordinal)];
  std::uint64_t resident_bytes = 0;
  for (const auto& m : merged) resident_bytes += overlap(m, requested);

  RangeCommitOutcome outcome = RangeCommitOutcome::Committed;
  if (covered)
    outcome = RangeCommitOutcome::AlreadyCovered;
  else if (merged.size() == 1 && merged.front().range_start == 0 &&
           merged.front().range_end_exclusive == request.logical_size)
    outcome = RangeCommitOutcome::Complete;

  // The item's ranges are rewritten whole: rows of an older revision or never
  // committed go with the rest.
  if (auto d = conn.execute(delete_ranges_sql, {root_key, request.item_id}); !d) return write_error(d.error());
  // Promotion to resident belongs to the resident content commit, which checks
  // the whole file; here the content stays partial even when complete.
  if (auto u = conn.execute(mark_partial_sql,
                            {version, revision, request.content_fingerprint, root_key, request.item_id});
      !u)
    return write_error(u.error());
  for (const auto& m : merged) {
    if (!sql::fits_integer(m.range_start) || !sql::fits_integer(m.range_end_exclusive) ||
        !sql::fits_integer(m.checkpoint_revision))
      return fail(StoreError::invalid_input("resident range value out of range"));
    if (auto i = conn.execute(insert_range_sql,
                              {root_key, request.item_id, revision, m.range_start, m.range_end_exclusive,
                               m.checkpoint_revision});
        !i)
      return write_error(i.error());
  }

  if (request.operation_id) {
    if (!sql::fits_integer(commit.segment_ordinal) || !sql::fits_integer(requested.start) || !sql::fits_integer(requested.end) ||
        !sql::fits_integer(resident_bytes))
      return fail(StoreError::invalid_input("checkpoint value out of range"));
    if (auto c = conn.execute(upsert_range_checkpoint_sql,
                              {root_key, *request.operation_id, commit.segment_ordinal, requested.start,
                               requested.end, resident_bytes, revision, request.content_fingerprint});
        !c)
      return write_error(c.error());
  }

  auto committed = tx->commit();
  if (!committed) {
    // Transaction::commit already rolled back when still inside one.
    return confirm_after_failed_commit(conn, root_key, commit, outcome, committed.error());
  }
  return outcome;
}

}  // namespace velmora::core
