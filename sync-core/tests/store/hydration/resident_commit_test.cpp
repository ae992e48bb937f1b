#include "store/hydration/resident_commit.h"

#include <gtest/gtest.h>

#include <string>

#include "store/hydration/range_commit_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::ResidencyCommitOutcome;
using core::StoreErrorCategory;
using core::StoreOperation;

class ResidentContentCommitTest : public HydrationStoreTest {
 protected:
  void make_partial() {
    run("UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
        "content_presence='partially_resident'");
  }
  void add_range(std::int64_t start, std::int64_t end, std::int64_t revision = 7, int committed = 1) {
    run("INSERT INTO resident_ranges VALUES ('root-a','item-1',?1,?2,?3,?4,1)", {revision, start, end, committed});
  }
  // The whole 300 bytes committed as one range, as the range commit leaves it.
  void make_complete() {
    make_partial();
    add_range(0, 300);
  }
  void make_empty_file() {
    run("UPDATE sync_tree_items SET size=0");
  }
  static core::HydrationRequest empty_request() {
    auto r = request_facts();
    r.logical_size = 0;
    r.requested_ranges.clear();
    return sealed(r);
  }
  std::string text(std::string_view sql) {
    auto row = conn().query_single_row(sql, {}, [](const core::sql::Row& r) { return r.text(0); },
                                       core::sql::Caching::uncached);
    EXPECT_TRUE(row.has_value()) << row.error().describe();
    return row ? *row : std::string();
  }
  std::string state() {
    return text(
        "SELECT ifnull(content_version,'-')||'/'||ifnull(content_bound_revision,'-')||'/'||"
        "ifnull(content_fingerprint,'-')||'/'||content_presence||' base '||ifnull(base_revision,'-')||'/'||"
        "ifnull(base_content_version,'-')||'/'||ifnull(base_content_fingerprint,'-') FROM item_runtime_states");
  }
  std::string object_base() {
    return text(
        "SELECT ifnull(base_remote_revision,'-')||'/'||ifnull(base_content_size,'-')||'/'||"
        "ifnull(base_fingerprint,'-')||'/'||ifnull(base_content_version,'-') FROM local_objects");
  }
};

TEST_F(ResidentContentCommitTest, empty_file_becomes_resident_with_base) {
  make_empty_file();
  add_local_object("clean", 0);
  auto r = core::commit_resident_content(store(), as_root(hyd_root), empty_request());
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, ResidencyCommitOutcome::Committed);
  EXPECT_EQ(state(), "3/7/fp-v1/resident base 7/3/fp-v1");
  EXPECT_EQ(object_base(), "7/0/fp-v1/3");
}

TEST_F(ResidentContentCommitTest, fully_fetched_file_becomes_resident_with_base) {
  make_complete();
  add_local_object();
  auto r = core::commit_resident_content(store(), as_root(hyd_root), request());
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_EQ(*r, ResidencyCommitOutcome::Committed);
  EXPECT_EQ(state(), "3/7/fp-v1/resident base 7/3/fp-v1");
  EXPECT_EQ(object_base(), "7/300/fp-v1/3");
  EXPECT_EQ(num("SELECT COUNT(*) FROM resident_ranges"), 1);
}

// The content is resident either way; a local file that is not provably the
// clean copy just gets no base.
TEST_F(ResidentContentCommitTest, base_is_recorded_only_on_a_proven_clean_copy) {
  struct Case {
    const char* name;
    const char* setup;
    const char* state;
    const char* object;
  };
  const Case cases[] = {
      {"exact clean copy", "", "3/7/fp-v1/resident base 7/3/fp-v1", "7/300/fp-v1/3"},
      {"same base already recorded",
       "UPDATE local_objects SET base_remote_revision=7,base_content_size=300,base_fingerprint='fp-v1',"
       "base_content_version=3",
       "3/7/fp-v1/resident base 7/3/fp-v1", "7/300/fp-v1/3"},
      {"modified after hydration", "UPDATE local_objects SET dirty_state='dirty'", "3/7/fp-v1/resident base -/-/-",
       "-/-/-/-"},
      {"size changed", "UPDATE local_objects SET current_size=299", "3/7/fp-v1/resident base -/-/-", "-/-/-/-"},
      {"object usn not the validated one", "UPDATE local_objects SET observed_usn=49",
       "3/7/fp-v1/resident base -/-/-", "-/-/-/-"},
      {"object base of another revision",
       "UPDATE local_objects SET base_remote_revision=6,base_content_size=300,base_fingerprint='fp-old',"
       "base_content_version=2",
       "3/7/fp-v1/resident base -/-/-", "6/300/fp-old/2"},
      {"applied revision ahead of the content", "UPDATE item_runtime_states SET applied_revision=8",
       "3/7/fp-v1/resident base -/-/-", "-/-/-/-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    make_complete();
    add_local_object();
    if (*c.setup) run(c.setup);
    auto r = core::commit_resident_content(store(), as_root(hyd_root), request());
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, ResidencyCommitOutcome::Committed);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(object_base(), c.object);
  }
}

TEST_F(ResidentContentCommitTest, second_call_is_already_resident_and_writes_nothing) {
  make_complete();
  auto first = core::commit_resident_content(store(), as_root(hyd_root), request());
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(*first, ResidencyCommitOutcome::Committed);
  const auto before = snapshot();
  auto second = core::commit_resident_content(store(), as_root(hyd_root), request());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, ResidencyCommitOutcome::AlreadyResident);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(ResidentContentCommitTest, stale_layouts_write_nothing) {
  struct Case {
    const char* name;
    const char* setup;
    bool empty = false;
  };
  const Case cases[] = {
      {"two rows instead of one merged range",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident';"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,150,1,1),('root-a','item-1',7,150,300,1,2)"},
      {"range short of the size",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident';"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,299,1,1)"},
      {"range not from zero",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident';"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,1,300,1,1)"},
      {"range of an older revision",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident';"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',6,0,300,1,1)"},
      {"uncommitted range",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident';"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,300,0,1)"},
      {"ranged file still online only", "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,300,1,1)"},
      {"partial content of another version",
       "UPDATE item_runtime_states SET content_version=2,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident';"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,300,1,1)"},
      {"resident with another fingerprint",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-x',"
       "content_presence='resident'"},
      {"empty file with a range", "UPDATE sync_tree_items SET size=0;"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,1,1,1)", true},
      {"empty file already partial",
       "UPDATE sync_tree_items SET size=0; UPDATE item_runtime_states SET content_version=3,"
       "content_bound_revision=7,content_fingerprint='fp-v1',content_presence='partially_resident'",
       true},
      {"attempt no longer running",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident';"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,300,1,1);"
       "UPDATE operation_attempts SET state='succeeded'"},
      {"link epoch moved",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident';"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,300,1,1);"
       "UPDATE platform_item_links SET identity_generation=3"},
      {"authority generation moved",
       "UPDATE item_runtime_states SET content_version=3,content_bound_revision=7,content_fingerprint='fp-v1',"
       "content_presence='partially_resident';"
       "INSERT INTO resident_ranges VALUES ('root-a','item-1',7,0,300,1,1);"
       "INSERT INTO root_authority_generations SELECT root_key,5,account_binding,environment_binding,"
       "root_directory_identity,root_incarnation,root_tag,provider_version,creation_revision FROM "
       "root_authority_generations; UPDATE root_authority_state SET active_authority_generation=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_TRUE(conn().execute_batch(c.setup).has_value());
    const auto before = snapshot();
    auto r = core::commit_resident_content(store(), as_root(hyd_root), c.empty ? empty_request() : request());
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, ResidencyCommitOutcome::Stale);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
}

TEST_F(ResidentContentCommitTest, refusals_write_nothing) {
  make_complete();
  auto huge = request_facts();
  huge.content_version = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::string root;
    core::HydrationRequest request;
  };
  const Case cases[] = {
      {"blank root", "\t ", request()},
      {"long root", std::string(1025, 'r'), request()},
      {"content version beyond the signed range", std::string(hyd_root), huge},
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
    auto r = core::commit_resident_content(store(), *root_key, c.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  }
  EXPECT_EQ(refused_keys, 2);
}

// A failed COMMIT leaves the item partial; after a restart the same request
// commits once and then answers already resident.
TEST_F(ResidentContentCommitTest, failed_commit_leaves_nothing_and_retry_after_reopen_applies_once) {
  make_complete();
  const auto before = snapshot();
  conn().fail_next_commit_for_testing();
  auto r = core::commit_resident_content(store(), as_root(hyd_root), request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().database.operation, StoreOperation::commit);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());

  reopen();
  EXPECT_EQ(snapshot(), before);
  auto again = core::commit_resident_content(store(), as_root(hyd_root), request());
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_EQ(*again, ResidencyCommitOutcome::Committed);
  auto twice = core::commit_resident_content(store(), as_root(hyd_root), request());
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, ResidencyCommitOutcome::AlreadyResident);
  EXPECT_EQ(state(), "3/7/fp-v1/resident base -/-/-");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
