#include "store/operation_tasks/planned_task_admission.h"

#include <gtest/gtest.h>

#include <string>

#include "support/checked_keys.h"
#include "support/placeholder_plan_rows.h"
#include "support/store_file_test.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using placeholder_rows::seed_sql;

// create-item-1 planned in the root's plan "plan-1" and admitted by the
// placeholder planning: item-1 under the scope's root folder, its link only
// planned, attempt 0 waiting, the item's name reserved by the planning.
class CreatePlaceholderReadyTest : public StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(seed_sql);
    auto plan = placeholder_rows::plan_item_1(store());
    ASSERT_TRUE(plan) << plan.error().describe();
    exec("INSERT INTO scope_root_identities(root_key,scope_id,item_id) VALUES ('root-a','scope-1','folder-1');"
         "INSERT INTO task_plans(root_key,plan_id,generation) VALUES ('root-a','plan-1',1);" +
         planned_row("tasks"));
  }

  // The plan row the admitted operation was made from.
  static std::string planned_row(const std::string& table) {
    return "INSERT INTO " + table +
           "(root_key,task_id,causes,affected,preconditions,expected_revision,intent,idempotency_key,payload,guards,"
           "plan_order) SELECT root_key,operation_id,source_event_ids,affected_identities,preconditions,expected_revision,"
           "'create_placeholder',idempotency_key,"
           "json(COALESCE(json_extract(payload,'$.payload.PlaceholderMaterialization.task'),"
           "json_extract(payload,'$.payload.Metadata'))),json_extract(payload,'$.guards'),1"
           " FROM operation_tasks WHERE operation_id='create-item-1';";
  }

  bool ready(std::int64_t now = 1000) {
    auto r = core::create_placeholder_task_ready(store(), as_root("root-a"), now);
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  }
};

TEST_F(CreatePlaceholderReadyTest, a_task_admitted_as_planned_is_ready_until_anything_stands_in_its_way) {
  ASSERT_TRUE(ready());
  struct Case {
    const char* name;
    std::string rows;
  };
  const Case cases[] = {
      {"a dependency the plan does not name",
       "INSERT INTO operation_tasks SELECT root_key,'other-op',plan_id,generation,intent,executor_family,priority,"
       "source_event_ids,affected_identities,expected_revision,preconditions,payload,'other-key',created_order+1 "
       "FROM operation_tasks WHERE operation_id='create-item-1';"
       "INSERT INTO operation_dependencies VALUES ('root-a','create-item-1','other-op')"},
      {"admitted at another revision", "UPDATE tasks SET expected_revision=4"},
      {"the item moved on", "UPDATE sync_tree_items SET revision=6 WHERE item_id='item-1'"},
      {"a reader scope", "UPDATE sync_scopes SET role='reader'"},
      {"the link already present", "UPDATE platform_item_links SET link_state='present',last_validated_usn=4,"
                                   "platform_local_identity=zeroblob(32)"},
      {"a pending remote action", "UPDATE item_runtime_states SET pending_remote_action='tombstone'"
                                  " WHERE item_id='item-1'"},
      {"an attempt already running",
       "INSERT INTO operation_attempts VALUES ('root-a','create-item-1',1,'running',1,NULL,900,NULL,0,NULL,0)"},
      {"a retry not yet due",
       "INSERT INTO operation_attempts VALUES ('root-a','create-item-1',1,'waiting_retry',1,1001,900,NULL,1,"
       "'interrupted',0)"},
      {"another registration", "UPDATE sync_root_platforms SET provider_registration_version=2"},
      {"a transfer checkpoint",
       "INSERT INTO transfer_checkpoints(root_key,operation_id,checkpoint_kind,segment_ordinal,range_start,"
       "range_end_exclusive,logical_bytes,content_revision,content_fingerprint,committed) VALUES "
       "('root-a','create-item-1','download_range',0,0,4,4,5,'hash',0)"},
      {"the parent not the scope's anchor", "UPDATE sync_scopes SET virtual_path='/Shared'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    ASSERT_TRUE(ready());
    auto changed = conn().execute_batch(c.rows);
    ASSERT_TRUE(changed) << changed.error().describe();
    EXPECT_FALSE(ready());
  }
}

// The planning reserves the item's name in the same step as it admits the
// task, so the reservation is part of every planned create, not an obstacle.
TEST_F(CreatePlaceholderReadyTest, the_name_reservation_taken_by_the_planning_does_not_hold_the_task_back) {
  EXPECT_EQ(text("SELECT group_concat(reservation_owner_id) FROM namespace_reservations"
                 " WHERE reservation_owner_kind='item'"),
            "item-1");
  EXPECT_TRUE(ready());
}

TEST_F(CreatePlaceholderReadyTest, an_interrupted_retry_is_ready_exactly_from_its_due_time) {
  exec("INSERT INTO operation_attempts VALUES ('root-a','create-item-1',1,'waiting_retry',1,1000,900,NULL,1,"
       "'interrupted',0)");
  EXPECT_FALSE(ready(999));
  EXPECT_TRUE(ready(1000));
  exec("UPDATE operation_attempts SET not_before_unix_ms=NULL WHERE attempt_number=1");
  EXPECT_TRUE(ready(0));
}

TEST_F(CreatePlaceholderReadyTest, a_bounded_final_plan_is_read_from_its_own_table) {
  exec("UPDATE task_plans SET plan_kind='bounded_final_projection'");
  EXPECT_FALSE(ready());
  exec("DELETE FROM tasks;" + planned_row("final_plan_tasks"));
  EXPECT_TRUE(ready());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
