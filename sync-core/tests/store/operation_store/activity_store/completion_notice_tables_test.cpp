#include "store/operation_store/activity_store/completion_notice_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "store/operation_store/activity_store/office_successor_sources.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class CompletionNoticeTables : public FreshStoreTest {
 protected:
  std::string counts(std::string_view root) {
    auto r = core::read_completion_kind_counts(conn(), root);
    if (!r) return "failed";
    return std::to_string(r->file_count) + "/" + std::to_string(r->folder_count);
  }
  bool has_temp_table(std::string_view name) {
    auto r = conn().query_i64("SELECT COUNT(*) FROM temp.sqlite_master WHERE type='table' AND name=?1", {name});
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r == 1;
  }
};

TEST_F(CompletionNoticeTables, resetting_makes_the_items_table_so_the_counts_can_be_read) {
  EXPECT_EQ(counts("root-a"), "failed") << "a fresh connection has no notice table";

  ASSERT_TRUE(core::reset_completion_notification_files(store(), as_root("root-a")));
  EXPECT_TRUE(has_temp_table("completion_notification_files"));
  EXPECT_FALSE(has_temp_table("completion_notification_pending")) << "reset leaves the pending set alone";
  EXPECT_EQ(counts("root-a"), "0/0");

  exec("INSERT INTO temp.completion_notification_files VALUES ('root-a','a','file'),('root-a','b','folder'),"
       "('root-b','c','file')");
  EXPECT_EQ(counts("root-a"), "1/1");
  // A second reset keeps the table and forgets only its root's items.
  ASSERT_TRUE(core::reset_completion_notification_files(store(), as_root("root-a")));
  EXPECT_EQ(counts("root-a"), "0/0");
  EXPECT_EQ(counts("root-b"), "1/0");
}

TEST_F(CompletionNoticeTables, creating_both_tables_twice_keeps_what_they_hold) {
  ASSERT_TRUE(core::create_completion_notification_tables(store()));
  exec("INSERT INTO temp.completion_notification_pending VALUES ('root-a','op-1');"
       "INSERT INTO temp.completion_notification_files VALUES ('root-a','a','file')");
  ASSERT_TRUE(core::create_completion_notification_tables(store()));
  EXPECT_EQ(counts("root-a"), "1/0");
  auto pending = conn().query_i64("SELECT COUNT(*) FROM temp.completion_notification_pending");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 1);
  // The item key holds one kind per item: a second kind for it is refused.
  EXPECT_FALSE(conn().execute_batch("INSERT INTO temp.completion_notification_files VALUES ('root-a','a','folder')"));
  EXPECT_FALSE(conn().execute_batch("INSERT INTO temp.completion_notification_files VALUES ('root-a','z','link')"));

  // Nothing of a notice cycle is written to the store file: it reopens and
  // has no such tables.
  store_.reset();
  auto reopened = core::create_state_store_file(path());
  ASSERT_TRUE(reopened) << reopened.error().describe();
  store_.emplace(std::move(*reopened));
  EXPECT_FALSE(has_temp_table("completion_notification_files"));
  EXPECT_EQ(counts("root-a"), "failed");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
