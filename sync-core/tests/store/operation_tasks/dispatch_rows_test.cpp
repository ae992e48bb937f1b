#include "store/operation_tasks/dispatch_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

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

// Restorations "restore-b" and "restore-a" (inserted in that order) each
// hold a running lease on their first attempt over item-1.
class RestorationLeaseRows : public DispatchRows {
 protected:
  void SetUp() override {
    DispatchRows::SetUp();
    exec("INSERT INTO sync_scopes VALUES ('root-a','s1','/','owner');" + item_runtime_row("root-a", "item-1") + ";" +
         restoration("restore-b", 8, 2) + restoration("restore-a", 7, 1));
  }

  static std::string restoration(const std::string& id, int lease, int order) {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','p',1,'reconcile_local_observation',"
           "'metadata','p4_background','[]','[]',NULL,'[]','{\"payload\":{\"NamespaceRestorationV1\":{}}}',"
           "'idem-" + id + "'," + std::to_string(10 + order) + ");"
           "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation) VALUES "
           "('root-a','" + id + "',1,'running'," + std::to_string(lease) + ");"
           "INSERT INTO remote_apply_checkpoints(root_key,operation_id,idempotency_key,attempt_number,item_id,"
           "revision,link_token,identity_generation,effect,expected_prior_presence,phase,prepared_context_json) "
           "VALUES ('root-a','" + id + "','" + id + "',1,'item-1',1,zeroblob(32),1,'relocate_same_link',"
           "'online_only','running_lease','{\"of\":\"" + id + "\"}');";
  }
};

TEST_F(RestorationLeaseRows, the_lowest_qualifying_restoration_is_read_unless_one_is_named) {
  auto any = core::read_restoration_lease_row(conn(), as_root("root-a"), std::nullopt);
  ASSERT_TRUE(any.has_value()) << any.error().describe();
  ASSERT_TRUE(any->has_value());
  EXPECT_EQ((*any)->operation_id, "restore-a");
  EXPECT_EQ((*any)->payload, "{\"payload\":{\"NamespaceRestorationV1\":{}}}");
  EXPECT_EQ((*any)->attempt_number, 1);
  EXPECT_EQ((*any)->lease_generation, 7);
  EXPECT_EQ((*any)->prepared_context_json, "{\"of\":\"restore-a\"}");
  auto named = core::read_restoration_lease_row(conn(), as_root("root-a"), "restore-b");
  ASSERT_TRUE(named.has_value()) << named.error().describe();
  ASSERT_TRUE(named->has_value());
  EXPECT_EQ((*named)->operation_id, "restore-b");
  EXPECT_EQ((*named)->lease_generation, 8);
}

TEST_F(RestorationLeaseRows, a_restoration_past_its_lease_or_not_running_is_not_read) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"checkpoint past its lease", "UPDATE remote_apply_checkpoints SET phase='cache_committed';"},
      {"checkpoint ended", "UPDATE remote_apply_checkpoints SET terminal_disposition='blocked_mismatch';"},
      {"another effect", "UPDATE remote_apply_checkpoints SET effect='remove_same_link';"},
      {"another prior presence", "UPDATE remote_apply_checkpoints SET expected_prior_presence='resident';"},
      {"attempt finished", "UPDATE operation_attempts SET state='succeeded';"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.change);
    auto none = core::read_restoration_lease_row(conn(), as_root("root-a"), std::nullopt);
    ASSERT_TRUE(none.has_value()) << none.error().describe();
    EXPECT_FALSE(none->has_value());
  }
  SetUp();
  auto other_task = core::read_restoration_lease_row(conn(), as_root("root-a"), "plan-1");
  ASSERT_TRUE(other_task.has_value()) << other_task.error().describe();
  EXPECT_FALSE(other_task->has_value());
  // A blocked attempt still holds its lease.
  exec("UPDATE operation_attempts SET state='blocked';");
  auto blocked = core::read_restoration_lease_row(conn(), as_root("root-a"), "restore-b");
  ASSERT_TRUE(blocked.has_value()) << blocked.error().describe();
  EXPECT_TRUE(blocked->has_value());
}

TEST_F(RestorationLeaseRows, a_lease_or_context_left_unset_fails_the_read) {
  for (const char* change : {"UPDATE operation_attempts SET lease_generation=NULL WHERE operation_id='restore-a';",
                             "UPDATE remote_apply_checkpoints SET prepared_context_json=NULL "
                             "WHERE operation_id='restore-a';"}) {
    SCOPED_TRACE(change);
    SetUp();
    exec(change);
    auto read = core::read_restoration_lease_row(conn(), as_root("root-a"), std::nullopt);
    EXPECT_FALSE(read.has_value());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
