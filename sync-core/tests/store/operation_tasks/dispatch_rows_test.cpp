#include "store/operation_tasks/dispatch_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class DispatchRows : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');"
         "INSERT INTO operation_tasks VALUES ('root-a','plan-1','p',3,'reconcile_local_observation','metadata',"
         "'p4_background','[\"ev-1\"]','[]',NULL,'[]','{\"payload\":1}','idem-1',1),"
         "('root-a','up-1','p',1,'upload_content','transfer','p3_user_mutation','[\"ev-1\"]','[]',NULL,'[]','{}',"
         "'idem-2',2);");
  }
};

TEST_F(DispatchRows, a_local_observation_task_row_is_read_only_for_that_intent) {
  auto plan = core::read_local_observation_task_row(conn(), as_root("root-a"), "plan-1");
  ASSERT_TRUE(plan.has_value()) << plan.error().describe();
  ASSERT_TRUE(plan->has_value());
  EXPECT_EQ((*plan)->payload, "{\"payload\":1}");
  EXPECT_EQ((*plan)->source_event_ids, "[\"ev-1\"]");
  EXPECT_EQ((*plan)->generation, 3);
  for (const char* other : {"up-1", "missing"}) {
    SCOPED_TRACE(other);
    auto none = core::read_local_observation_task_row(conn(), as_root("root-a"), other);
    ASSERT_TRUE(none.has_value()) << none.error().describe();
    EXPECT_FALSE(none->has_value());
  }
}

TEST_F(DispatchRows, a_column_of_another_storage_class_fails_the_read) {
  exec("INSERT INTO operation_tasks VALUES ('root-a','plan-2','p','three','reconcile_local_observation','metadata',"
       "'p4_background','[]','[]',NULL,'[]','{}','idem-3',3);");
  auto plan = core::read_local_observation_task_row(conn(), as_root("root-a"), "plan-2");
  EXPECT_FALSE(plan.has_value());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
