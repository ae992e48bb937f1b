#include "store/operation_store/journal_rows.h"

#include <gtest/gtest.h>

#include "store/operation_store/journal_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::AttemptState;

class JournalRows : public JournalStoreTest {
 public:
  void SetUp() override {
    JournalStoreTest::SetUp();
    insert({task("op-a"), task("op-b")});
  }
  core::sql::Connection& conn() { return store().connection(); }
};

TEST_F(JournalRows, the_latest_attempt_carries_the_highest_lease_of_any_attempt) {
  exec("INSERT INTO operation_attempts (root_key,operation_id,attempt_number,state,lease_generation,"
       "not_before_unix_ms,retry_count) VALUES ('root-j','op-a',1,'cancelled',9,NULL,0),"
       "('root-j','op-a',2,'waiting_retry',4,3000,2)");
  auto latest = core::read_latest_attempt(conn(), "root-j", "op-a");
  ASSERT_TRUE(latest) << latest.error().describe();
  ASSERT_TRUE(*latest);
  EXPECT_EQ((*latest)->attempt_number, 2);
  EXPECT_EQ((*latest)->state, AttemptState::waiting_retry);
  EXPECT_EQ((*latest)->lease_generation, 4);
  EXPECT_EQ((*latest)->not_before_unix_ms, 3000);
  EXPECT_EQ((*latest)->retry_count, 2);
  EXPECT_EQ((*latest)->max_lease_generation, 9);

  // A state word the journal does not know reads as none; each caller has its
  // own answer for it.
  exec("UPDATE operation_attempts SET state='paused' WHERE operation_id='op-a' AND attempt_number=2");
  auto unknown = core::read_latest_attempt(conn(), "root-j", "op-a");
  ASSERT_TRUE(unknown && *unknown);
  EXPECT_EQ((*unknown)->state, std::nullopt);

  exec("DELETE FROM operation_attempts WHERE operation_id='op-b'");
  auto none = core::read_latest_attempt(conn(), "root-j", "op-b");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(JournalRows, checkpoints_read_one_by_kind_and_segment_or_all) {
  exec("INSERT INTO transfer_checkpoints VALUES ('root-j','op-a','range',0,0,5,3,7,'fp',1),"
       "('root-j','op-a','range',1,5,9,4,NULL,NULL,0),('root-j','op-a','logical',0,NULL,NULL,9,NULL,NULL,1)");
  auto all = core::read_transfer_checkpoints(conn(), "root-j", "op-a");
  ASSERT_TRUE(all) << all.error().describe();
  EXPECT_EQ(all->size(), 3u);

  auto second = core::read_transfer_checkpoint(conn(), "root-j", "op-a", "range", 1);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->kind, "range");
  EXPECT_EQ((*second)->segment_ordinal, 1);
  EXPECT_EQ((*second)->range_start, 5);
  EXPECT_EQ((*second)->range_end_exclusive, 9);
  EXPECT_EQ((*second)->logical_bytes, 4);
  EXPECT_EQ((*second)->content_revision, std::nullopt);
  EXPECT_EQ((*second)->content_fingerprint, std::nullopt);
  EXPECT_FALSE((*second)->committed);

  auto first = core::read_transfer_checkpoint(conn(), "root-j", "op-a", "range", 0);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->content_revision, 7);
  EXPECT_EQ((*first)->content_fingerprint, "fp");
  EXPECT_TRUE((*first)->committed);

  auto missing = core::read_transfer_checkpoint(conn(), "root-j", "op-a", "logical", 1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
