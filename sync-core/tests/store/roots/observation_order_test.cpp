#include "store/roots/observation_order.h"

#include <gtest/gtest.h>

#include <string>

#include "store/operation_tasks/statement_wrappers.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

class ObservationOrderTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    // The entries are written with references off: only the journal's own
    // columns matter here.
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a'); PRAGMA foreign_keys=OFF;");
  }
  // `n` settled entries of one object with orders and sequences `from`..
  void settled_entries(int from, int n, const std::string& extra_columns = "", const std::string& extra_values = "") {
    exec("WITH RECURSIVE k(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i+1 FROM k WHERE i<" +
         std::to_string(from + n - 1) +
         ") INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,"
         "observed_modified_100ns,status,observed_unix_ms,durable_order,replay_facts_digest" + extra_columns +
         ") SELECT 'root-a','e'||i," + blob(32, 1) + ",i,'watcher_scan','content_modified'," + blob(32, 2) +
         ",1,0,0,0,'settled',0,i," + blob(32, 3) + extra_values + " FROM k;");
  }
  std::int64_t count(const std::string& where) {
    auto n = conn().query_i64("SELECT COUNT(*) FROM local_observation_journal WHERE " + where);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  std::expected<std::int64_t, StoreError> prune() { return prune_settled_observation_journal(store(), as_root("root-a")); }
};

TEST_F(ObservationOrderTest, pruning_takes_the_256_oldest_and_keeps_the_newest_4096) {
  // Entries held by a plan or a suppression are never prunable and do not
  // count towards the kept ones, however old.
  settled_entries(1, 1, ",planned_operation_id", ",'op-1'");
  settled_entries(2, 1, ",suppression_operation_id", ",'op-2'");
  settled_entries(3, 4096);
  auto none = prune();
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_EQ(*none, 0) << "exactly 4096 prunable entries all stay";

  settled_entries(4099, 256);
  auto batch = prune();
  ASSERT_TRUE(batch) << batch.error().describe();
  EXPECT_EQ(*batch, 256);
  EXPECT_EQ(count("durable_order<=258"), 2) << "only the two held entries stay among the oldest";
  auto again = prune();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(count("status='settled'"), 4096 + 2);
}

TEST_F(ObservationOrderTest, exactly_4352_prunable_entries_lose_256_then_none) {
  settled_entries(1, 4352);
  auto first = prune();
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(*first, 256);
  EXPECT_EQ(count("durable_order<=256"), 0);
  auto second = prune();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(count("1"), 4096);
}

TEST_F(ObservationOrderTest, writers_take_consecutive_orders) {
  for (int writer = 0; writer < 2; ++writer) {
    auto tx = conn().begin(sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx);
    auto order = next_local_observation_order(conn(), as_root("root-a"));
    ASSERT_TRUE(order);
    EXPECT_EQ(*order, writer + 1);
    settled_entries(static_cast<int>(*order), 1);
    auto advanced = advance_next_local_observation_order(conn(), as_root("root-a"));
    ASSERT_TRUE(advanced);
    EXPECT_EQ(*advanced, 1);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count("durable_order IN (1,2)"), 2);
  auto exists = journal_event_exists(conn(), as_root("root-a"), "e2");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);

  auto unknown = advance_next_local_observation_order(conn(), as_root("root-b"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, 0);

  // The commit's statements are a closed set; each runs with its own count
  // of parameters.
  auto suppressed = execute_statement_with_parameters(conn(), MetadataCommitStatement::suppress_pending_metadata_entries,
                                                      {"root-a", sql::Bytes(32, 1)});
  ASSERT_TRUE(suppressed) << suppressed.error().describe();
  EXPECT_EQ(*suppressed, 0);
  auto miscounted = execute_statement_with_parameters(conn(), MetadataCommitStatement::mark_object_dirty, {"root-a"});
  EXPECT_FALSE(miscounted);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
