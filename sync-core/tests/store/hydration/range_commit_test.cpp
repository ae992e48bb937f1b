#include "store/hydration/range_commit.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "model/change/remote_item_state.h"
#include "store/hydration/range_commit_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::HydratedRangeCommit;
using core::RangeCommitOutcome;
using core::ResidentRange;
using core::StoreErrorCategory;
using core::StoreOperation;

// A range of the content bound at revision 7.
ResidentRange at7(std::uint64_t start, std::uint64_t end, std::uint64_t checkpoint) {
  return ResidentRange{7, start, end, checkpoint};
}

TEST(HydratedRangeCommitMerge, merges_exactly) {
  struct Case {
    const char* name;
    std::vector<ResidentRange> in;
    std::vector<ResidentRange> out;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"single", {at7(5, 9, 1)}, {at7(5, 9, 1)}},
      {"adjacent ranges touch and join", {at7(0, 10, 1), at7(10, 20, 2)}, {at7(0, 20, 2)}},
      {"overlapping", {at7(0, 10, 3), at7(5, 15, 1)}, {at7(0, 15, 3)}},
      {"contained keeps the outer end", {at7(0, 100, 1), at7(10, 20, 2)}, {at7(0, 100, 2)}},
      {"out of order", {at7(20, 30, 1), at7(0, 10, 1), at7(10, 20, 1)}, {at7(0, 30, 1)}},
      {"gap stays a gap", {at7(0, 10, 1), at7(11, 20, 2)}, {at7(0, 10, 1), at7(11, 20, 2)}},
      {"bridge closes two gaps", {at7(200, 300, 2), at7(0, 100, 1), at7(100, 200, 1)}, {at7(0, 300, 2)}},
      {"duplicate", {at7(4, 8, 1), at7(4, 8, 1)}, {at7(4, 8, 1)}},
      {"same start, shorter first after sort", {at7(0, 50, 1), at7(0, 20, 4)}, {at7(0, 50, 4)}},
      {"disjoint sorted", {at7(30, 40, 1), at7(0, 10, 1)}, {at7(0, 10, 1), at7(30, 40, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::merge_resident_ranges(c.in), c.out);
  }
}

// The range commit and the runtime-state rules handle the same rows: what a
// merge leaves behind is a range list the rules accept, and the unmerged
// overlap is one they refuse.
TEST(HydratedRangeCommitMerge, merged_ranges_keep_the_runtime_state_rules) {
  core::ItemRuntimeStateRecord record;
  record.content_version = 7;
  record.content_fingerprint = "fp-v1";
  record.placeholder_presence = core::PlaceholderPresence::present;
  record.content_presence = core::ContentPresence::partially_resident;
  const std::vector<ResidentRange> written = {at7(20, 30, 2), at7(0, 10, 1), at7(5, 20, 1), at7(40, 50, 1)};

  record.resident_ranges = core::merge_resident_ranges(written);
  auto checked = core::validate_item_runtime_state(record);
  ASSERT_TRUE(checked.has_value()) << core::word(checked.error());
  EXPECT_EQ(checked->resident_ranges, (std::vector<ResidentRange>{at7(0, 30, 2), at7(40, 50, 1)}));

  record.resident_ranges = written;
  auto unmerged = core::validate_item_runtime_state(record);
  ASSERT_FALSE(unmerged.has_value());
  EXPECT_EQ(unmerged.error(), core::ItemRuntimeStateError::OverlappingResidentRanges);
}

class HydratedRangeCommitTest : public HydrationStoreTest {
 protected:
  static HydratedRangeCommit commit_of(std::uint64_t start, std::uint64_t end, std::uint64_t ordinal) {
    HydratedRangeCommit c;
    c.request = request();
    c.fetched = {start, end};
    c.segment_ordinal = ordinal;
    return c;
  }

  // Puts the item's content in the partial state of the request's content.
  void make_partial() {
    run("UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
        "content_presence='partially_resident'");
  }
  void add_range(std::int64_t start, std::int64_t end, std::int64_t revision = 7, int committed = 1,
                 std::int64_t checkpoint = 1) {
    run("INSERT INTO resident_ranges VALUES ('root-a','item-1',?1,?2,?3,?4,?5)",
        {revision, start, end, committed, checkpoint});
  }
  std::string ranges() {
    auto rows = conn().query_rows(
        "SELECT content_revision||':'||range_start||'-'||range_end_exclusive||'/'||committed||'@'||"
        "checkpoint_revision FROM resident_ranges ORDER BY content_revision,range_start",
        {}, [](const core::sql::Row& r) { return r.text(0); }, core::sql::Caching::uncached);
    EXPECT_TRUE(rows.has_value());
    std::string out;
    for (const auto& r : *rows) out += (out.empty() ? "" : " ") + r;
    return out;
  }
  std::string checkpoints() {
    auto rows = conn().query_rows(
        "SELECT operation_id||'#'||segment_ordinal||':'||range_start||'-'||range_end_exclusive||'='||"
        "logical_bytes||'/'||content_revision||'/'||content_fingerprint||'/'||committed FROM transfer_checkpoints "
        "ORDER BY operation_id,segment_ordinal",
        {}, [](const core::sql::Row& r) { return r.text(0); }, core::sql::Caching::uncached);
    EXPECT_TRUE(rows.has_value());
    std::string out;
    for (const auto& r : *rows) out += (out.empty() ? "" : " ") + r;
    return out;
  }
  std::string content() {
    auto row = conn().query_single_row(
        "SELECT ifnull(content_version,'-')||'/'||ifnull(content_bound_revision,'-')||'/'||"
        "ifnull(content_fingerprint,'-')||'/'||content_presence FROM item_runtime_states",
        {}, [](const core::sql::Row& r) { return r.text(0); }, core::sql::Caching::uncached);
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::string();
  }
};

TEST_F(HydratedRangeCommitTest, first_write_into_online_only_file) {
  auto r = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 150, 0));
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RangeCommitOutcome::Committed);
  EXPECT_EQ(content(), "3/7/fp-v1/partially_resident");
  EXPECT_EQ(ranges(), "7:0-150/1@1");
  EXPECT_EQ(checkpoints(), "hyd-op-1#0:0-150=150/7/fp-v1/1");
}

// The merge against what is stored, and what the write leaves: the outcome,
// the item's ranges, and the checkpoint of the requested range written to.
TEST_F(HydratedRangeCommitTest, merge_cases_against_stored_ranges) {
  struct Case {
    const char* name;
    std::vector<std::array<std::int64_t, 5>> stored;  // revision, start, end, committed, checkpoint
    std::uint64_t start, end, ordinal;
    RangeCommitOutcome outcome;
    const char* ranges;
    const char* checkpoint;
  };
  const Case cases[] = {
      {"bridge completes the file", {{7, 0, 100, 1, 1}, {7, 200, 300, 1, 2}}, 100, 200, 0,
       RangeCommitOutcome::Complete, "7:0-300/1@2", "hyd-op-1#0:0-150=150/7/fp-v1/1"},
      {"inside a committed range", {{7, 0, 100, 1, 1}}, 10, 20, 0, RangeCommitOutcome::AlreadyCovered,
       "7:0-100/1@1", "hyd-op-1#0:0-150=100/7/fp-v1/1"},
      {"covered wins over complete", {{7, 0, 300, 1, 2}}, 0, 300, 1, RangeCommitOutcome::AlreadyCovered,
       "7:0-300/1@2", "hyd-op-1#1:150-300=150/7/fp-v1/1"},
      {"adjacent joins", {{7, 0, 150, 1, 1}}, 150, 200, 1, RangeCommitOutcome::Committed, "7:0-200/1@2",
       "hyd-op-1#1:150-300=50/7/fp-v1/1"},
      {"overlap extends", {{7, 100, 200, 1, 1}}, 150, 250, 1, RangeCommitOutcome::Committed, "7:100-250/1@2",
       "hyd-op-1#1:150-300=100/7/fp-v1/1"},
      {"gap kept, no claim on unfetched bytes", {{7, 0, 50, 1, 1}}, 100, 150, 0, RangeCommitOutcome::Committed,
       "7:0-50/1@1 7:100-150/1@1", "hyd-op-1#0:0-150=100/7/fp-v1/1"},
      {"spanning two stored is not covered", {{7, 0, 100, 1, 1}, {7, 100, 200, 1, 1}}, 50, 150, 0,
       RangeCommitOutcome::Committed, "7:0-200/1@1", "hyd-op-1#0:0-150=150/7/fp-v1/1"},
      {"old revision and uncommitted rows go", {{6, 0, 300, 1, 1}, {7, 150, 300, 0, 1}}, 0, 150, 0,
       RangeCommitOutcome::Committed, "7:0-150/1@1", "hyd-op-1#0:0-150=150/7/fp-v1/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    make_partial();
    for (const auto& s : c.stored) add_range(s[1], s[2], s[0], static_cast<int>(s[3]), s[4]);
    auto r = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(c.start, c.end, c.ordinal));
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.outcome);
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(checkpoints(), c.checkpoint);
    EXPECT_EQ(content(), "3/7/fp-v1/partially_resident");
  }
}

TEST_F(HydratedRangeCommitTest, resident_item_of_same_content_goes_back_to_partial) {
  run("UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
      "content_presence='resident'");
  add_range(0, 300);
  auto r = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 10, 0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, RangeCommitOutcome::AlreadyCovered);
  EXPECT_EQ(content(), "3/7/fp-v1/partially_resident");
}

TEST_F(HydratedRangeCommitTest, checkpoint_never_shrinks) {
  run("INSERT INTO transfer_checkpoints VALUES ('root-a','hyd-op-1','range',0,0,150,150,6,'fp-old',0)");
  auto r = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 10, 0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, RangeCommitOutcome::Committed);
  EXPECT_EQ(checkpoints(), "hyd-op-1#0:0-150=150/7/fp-v1/1");
}

TEST_F(HydratedRangeCommitTest, request_without_operation_records_ranges_only) {
  auto c = commit_of(0, 150, 0);
  c.request.bound_to_attempt = false;
  c.request.lease_generation = 0;
  c.request.operation_id.reset();
  c.request = sealed(c.request);
  auto r = core::commit_hydrated_range(store(), as_root(hyd_root), c);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RangeCommitOutcome::Committed);
  EXPECT_EQ(ranges(), "7:0-150/1@1");
  EXPECT_EQ(checkpoints(), "");
}

TEST_F(HydratedRangeCommitTest, observation_moves_object_and_link_usn_forward) {
  add_local_object();
  auto c = commit_of(0, 150, 0);
  c.observation = core::HydratedFileObservation{file_key(), 60};
  auto r = core::commit_hydrated_range(store(), as_root(hyd_root), c);
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RangeCommitOutcome::Committed);
  EXPECT_EQ(num("SELECT last_validated_usn FROM platform_item_links"), 60);
  EXPECT_EQ(num("SELECT observed_usn FROM local_objects"), 60);
}

// Every stale answer rolls back: the database image is the same afterwards.
TEST_F(HydratedRangeCommitTest, stale_requests_write_nothing) {
  struct Case {
    const char* name;
    const char* setup;
    std::optional<std::uint64_t> usn;
    bool other_key = false;
    bool with_object = false;
  };
  const Case cases[] = {
      {"attempt lease moved", "UPDATE operation_attempts SET lease_generation=9", {}},
      {"attempt no longer running", "UPDATE operation_attempts SET state='cancelled'", {}},
      {"link epoch moved", "UPDATE platform_item_links SET identity_generation=3", {}},
      {"authority generation moved",
       "INSERT INTO root_authority_generations SELECT root_key,5,account_binding,environment_binding,"
       "root_directory_identity,root_incarnation,root_tag,provider_version,creation_revision FROM "
       "root_authority_generations; UPDATE root_authority_state SET active_authority_generation=5",
       {}},
      {"other content version",
       "UPDATE item_runtime_states SET content_version=2,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident'",
       {}},
      {"other fingerprint resident",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-x',"
       "content_presence='resident'",
       {}},
      {"usn below the validated one", "", 40},
      {"observation of another file", "", 60, true},
      {"linked object modified", "UPDATE local_objects SET current_size=12", 60, false, true},
      {"linked object at another usn than the link", "UPDATE local_objects SET observed_usn=45", 60, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.with_object) add_local_object();
    if (*c.setup) ASSERT_TRUE(conn().execute_batch(c.setup).has_value());
    const auto before = snapshot();
    auto commit = commit_of(0, 150, 0);
    if (c.usn) {
      commit.observation = core::HydratedFileObservation{c.other_key ? file_key(0x23) : file_key(), *c.usn};
    }
    auto r = core::commit_hydrated_range(store(), as_root(hyd_root), commit);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, RangeCommitOutcome::Stale);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

TEST_F(HydratedRangeCommitTest, refusals_write_nothing) {
  constexpr std::uint64_t too_big = std::uint64_t{1} << 63;
  // 512 disjoint committed ranges: one more disjoint write would make 513.
  make_partial();
  run("BEGIN");
  for (int i = 0; i < 512; ++i) add_range(i * 2 + 1000, i * 2 + 1001);
  run("COMMIT");
  struct Case {
    const char* name;
    std::string root;
    HydratedRangeCommit commit;
  };
  auto ordinal_out = commit_of(0, 10, 2);
  auto too_many = commit_of(0, 10, 0);
  auto usn_too_big = commit_of(0, 10, 0);
  usn_too_big.observation = core::HydratedFileObservation{file_key(), too_big};
  const Case cases[] = {
      {"blank root", "  ", commit_of(0, 10, 0)},
      {"long root", std::string(1025, 'r'), commit_of(0, 10, 0)},
      {"ordinal equal to the range count", std::string(hyd_root), ordinal_out},
      {"more than 512 merged ranges", std::string(hyd_root), too_many},
      {"observed usn beyond the signed range", std::string(hyd_root), usn_too_big},
  };
  int refused_keys = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A blank or over-long root key never reaches the store: its factory refuses it.
    const auto root_key = core::RootKey::from(c.root);
    if (!root_key) {
      ++refused_keys;
      continue;
    }
    const auto before = snapshot();
    auto r = core::commit_hydrated_range(store(), *root_key, c.commit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
  EXPECT_EQ(refused_keys, 2);
  // 511 stored plus one adjacent write stays within the cap.
  auto fits = commit_of(1000, 1001, 0);
  auto ok = core::commit_hydrated_range(store(), as_root(hyd_root), fits);
  ASSERT_TRUE(ok.has_value()) << ok.error().describe();
  EXPECT_EQ(*ok, RangeCommitOutcome::AlreadyCovered);
}

// COMMIT fails and nothing became durable: the read-back finds no trace, the
// failure is reported, and after reopening the store the same write applies
// exactly once.
TEST_F(HydratedRangeCommitTest, failed_commit_not_durable_is_reported_and_retry_applies_once) {
  const auto before = snapshot();
  conn().fail_next_commit_for_testing();
  auto r = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 150, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_database());
  EXPECT_EQ(r.error().database.operation, StoreOperation::commit);
  EXPECT_TRUE(r.error().database.sqlite_code.has_value());
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(snapshot(), before);

  // A running attempt is a state the open-time checks accept, so the real
  // opener is used for the restart.
  reopen();
  EXPECT_EQ(snapshot(), before);
  auto again = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 150, 0));
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_EQ(*again, RangeCommitOutcome::Committed);
  auto twice = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 150, 0));
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, RangeCommitOutcome::AlreadyCovered);
  EXPECT_EQ(ranges(), "7:0-150/1@1");
  EXPECT_EQ(checkpoints(), "hyd-op-1#0:0-150=150/7/fp-v1/1");
}

// The read-back's other side: when the store already holds everything the
// write would leave (here from an earlier identical write whose success the
// caller never saw), a failed COMMIT is answered with the outcome.
TEST_F(HydratedRangeCommitTest, failed_commit_of_a_write_already_durable_reports_the_outcome) {
  auto first = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 150, 0));
  ASSERT_TRUE(first.has_value());
  const auto before = snapshot();
  conn().fail_next_commit_for_testing();
  auto r = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 150, 0));
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RangeCommitOutcome::AlreadyCovered);
  EXPECT_EQ(snapshot(), before);

  // A different segment whose checkpoint was never written is not confirmed.
  conn().fail_next_commit_for_testing();
  auto other = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 150, 1));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().database.operation, StoreOperation::commit);
  EXPECT_EQ(snapshot(), before);
}

// COMMIT made everything durable but its success was not reported: the
// read-back finds the rows and answers the outcome instead of a failure, and
// a restart sees the write exactly once.
TEST_F(HydratedRangeCommitTest, commit_durable_but_reported_failed_answers_the_outcome) {
  conn().report_next_commit_failed_for_testing();
  auto r = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 150, 0));
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, RangeCommitOutcome::Committed);
  reopen();
  EXPECT_EQ(ranges(), "7:0-150/1@1");
  EXPECT_EQ(checkpoints(), "hyd-op-1#0:0-150=150/7/fp-v1/1");
  auto again = core::commit_hydrated_range(store(), as_root(hyd_root), commit_of(0, 150, 0));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, RangeCommitOutcome::AlreadyCovered);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
