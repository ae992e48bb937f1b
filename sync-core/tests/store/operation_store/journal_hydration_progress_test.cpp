// Download progress from a hydration's range checkpoints: counted only while
// every checkpoint fits the task, the remote item and the other ranges.

#include "store/operation_store/journal_hydration_progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/operation_store/journal_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

// [0,5) and [10,20) of item-1 at revision 7.
const OperationPayload two_ranges{TransferProgressPayload{HydrationProgress{{{0, 5}, {10, 20}}}}};

class HydrationProgressRead : public test::JournalStoreTest {
 protected:
  void SetUp() override {
    JournalStoreTest::SetUp();
    insert({task("h-1")});
  }

  void rows(const std::string& sql) {
    auto r = store().connection().execute_batch("PRAGMA foreign_keys=OFF;" + sql + ";PRAGMA foreign_keys=ON;");
    ASSERT_TRUE(r) << r.error().describe() << " in " << sql;
  }

  static std::string range(int ordinal, int start, int end, int bytes, const char* fingerprint = "fp",
                           const char* kind = "range") {
    return "INSERT INTO transfer_checkpoints VALUES ('root-j','h-1','" + std::string(kind) + "'," +
           std::to_string(ordinal) + "," + std::to_string(start) + "," + std::to_string(end) + "," +
           std::to_string(bytes) + ",7,'" + fingerprint + "',1);";
  }

  static std::string tree(int revision, int tombstone, const char* hash) {
    return "INSERT INTO sync_tree_items VALUES ('root-j','item-1','p','scope-1','file','a.txt'," +
           std::to_string(revision) + ",0," + std::to_string(tombstone) + ",1,20,'" + hash + "');";
  }

  std::expected<HydrationTransferProgress, StoreError> read(const OperationPayload& payload,
                                                           std::optional<AttemptState> state = AttemptState::running) {
    return load_hydration_progress(store(), root(), OperationId::from("h-1").value(), payload, 7, "[\"item-1\"]",
                                   state);
  }
};

TEST_F(HydrationProgressRead, folds_the_recorded_ranges) {
  struct Case {
    const char* name;
    std::string rows;
    std::optional<AttemptState> state;
    HydrationTransferProgress expected;
  };
  const Case cases[] = {
      {"nothing recorded", "", AttemptState::running, {true, 15, 0, false}},
      {"one range of two", range(0, 0, 5, 5), AttemptState::running, {true, 15, 5, false}},
      {"a range recorded short", range(0, 0, 5, 5) + range(1, 10, 20, 4), AttemptState::running, {true, 15, 9, false}},
      {"every range in full", range(0, 0, 5, 5) + range(1, 10, 20, 10), AttemptState::succeeded, {true, 15, 15, true}},
      {"tree item moved on", range(0, 0, 5, 5) + tree(8, 0, "newer"), AttemptState::running, {true, 15, 5, false}},
      {"tree item at the downloaded content", range(0, 0, 5, 5) + tree(7, 0, "fp"), AttemptState::running,
       {true, 15, 5, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rows("DELETE FROM transfer_checkpoints; DELETE FROM sync_tree_items;" + c.rows);
    auto r = read(two_ranges, c.state);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST_F(HydrationProgressRead, a_checkpoint_that_does_not_fit_is_refused) {
  struct Case {
    const char* name;
    std::string rows;
    std::optional<AttemptState> state;
  };
  const Case cases[] = {
      {"succeeded without a byte", "", AttemptState::succeeded},
      {"succeeded with a range short", range(0, 0, 5, 5) + range(1, 10, 20, 4), AttemptState::succeeded},
      {"two contents", range(0, 0, 5, 5) + range(1, 10, 20, 10, "other"), AttemptState::running},
      {"a logical row", range(0, 0, 5, 5, "fp", "logical"), AttemptState::running},
      {"a range not requested", range(0, 0, 4, 4), AttemptState::running},
      {"more bytes than the range", range(0, 0, 5, 6), AttemptState::running},
      {"an ordinal past the ranges", range(2, 10, 20, 10), AttemptState::running},
      {"uncommitted", "INSERT INTO transfer_checkpoints VALUES ('root-j','h-1','range',0,0,5,5,7,'fp',0)",
       AttemptState::running},
      {"another revision", "INSERT INTO transfer_checkpoints VALUES ('root-j','h-1','range',0,0,5,5,6,'fp',1)",
       AttemptState::running},
      {"tree item older than the download", range(0, 0, 5, 5) + tree(6, 0, "fp"), AttemptState::running},
      {"tree item removed at the downloaded revision", range(0, 0, 5, 5) + tree(7, 1, "fp"), AttemptState::running},
      {"tree item with other content", range(0, 0, 5, 5) + tree(7, 0, "other"), AttemptState::running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rows("DELETE FROM transfer_checkpoints; DELETE FROM sync_tree_items;" + c.rows);
    auto r = read(two_ranges, c.state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "invalid_stored_data") << r.error().describe();
  }
}

TEST_F(HydrationProgressRead, a_download_of_unknown_size_counts_without_a_total) {
  const OperationPayload unknown{TransferProgressPayload{UnknownTotalProgress{}}};
  auto r = read(unknown);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, (HydrationTransferProgress{false, 0, 0, false}));
  auto bad = load_hydration_progress(store(), root(), OperationId::from("h-1").value(), two_ranges, 7,
                                     "[\"item-1\",\"item-2\"]", AttemptState::running);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().journal_category, "invalid_stored_data");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
