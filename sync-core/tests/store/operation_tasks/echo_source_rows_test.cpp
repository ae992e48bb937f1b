#include "store/operation_tasks/echo_source_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "store/operation_tasks/file_update_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::sql::DatabaseErrorKind;

class EchoSourceRowsTest : public FileUpdateStoreTest {
 protected:
  // ev-6 planned by "plan-6", a plan over the object's current base.
  void plan_the_edit() {
    run("INSERT INTO operation_tasks VALUES ('root-a','plan-6','plan',1,'reconcile_local_observation','metadata',"
        "'p4_background','[\"ev-6\"]','[]',NULL,'[]','{\"payload\":{\"LocalMutationPlanV1\":{\"base\":"
        "{\"content_version\":3,\"fingerprint\":\"fp-8\"}}}}','idem-plan-6',5);"
        "UPDATE local_observation_journal SET planned_operation_id='plan-6' WHERE event_id='ev-6';");
  }
  core::RootKey root() const { return as_root("root-a"); }
};

TEST_F(EchoSourceRowsTest, the_update_request_row_carries_every_fact_in_column_order) {
  auto row = core::load_file_update_echo_request_row(conn(), root(), "up-1");
  ASSERT_TRUE(row) << row.error().describe();
  EXPECT_EQ(row->client_mutation_id, core::sql::Bytes(32, 0x31));
  EXPECT_EQ(row->sequence, 6);
  EXPECT_EQ(row->expected_fingerprint, "fp-new");
  EXPECT_EQ(row->virtual_path, "/Shared");
  EXPECT_EQ(row->parent_item_id, "folder-1");
  EXPECT_EQ(row->local_change_sequence, 6);
  EXPECT_EQ(row->base_content_fingerprint, "fp-8");
  EXPECT_EQ(row->linked_scope_id, "scope-1");
  EXPECT_EQ(row->role, "owner");
  EXPECT_EQ(row->latest_attempt_number, 1);
  EXPECT_EQ(row->latest_attempt_state, "running");
  EXPECT_EQ(row->latest_lease_generation, 7);
  EXPECT_EQ(row->base_content_size, 10);
}

TEST_F(EchoSourceRowsTest, nulls_the_update_request_has_no_room_for_fail_at_their_column) {
  struct Case {
    const char* name;
    std::string change;
    int column;
  };
  for (const Case& c : {Case{"tree item without parent",
                             "UPDATE sync_tree_items SET parent_item_id=NULL WHERE item_id='item-1'", 11},
                        Case{"operation without attempts", "DELETE FROM operation_attempts", 31}}) {
    SCOPED_TRACE(c.name);
    reset();
    run(c.change);
    auto row = core::load_file_update_echo_request_row(conn(), root(), "up-1");
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind, DatabaseErrorKind::invalid_column_type);
    EXPECT_EQ(row.error().column, c.column);
  }
  auto none = core::load_file_update_echo_request_row(conn(), root(), "other");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_rows());
}

TEST_F(EchoSourceRowsTest, the_source_task_is_read_while_the_settled_form_needs_the_object_unmoved) {
  auto unplanned = core::load_echo_source_task_row(conn(), root(), "up-1");
  ASSERT_FALSE(unplanned);
  EXPECT_TRUE(unplanned.error().is_no_rows());
  auto no_handoff = core::load_echo_handoff_event_row(conn(), root(), "up-1");
  ASSERT_FALSE(no_handoff);
  EXPECT_TRUE(no_handoff.error().is_no_rows());

  plan_the_edit();
  auto source = core::load_echo_source_task_row(conn(), root(), "up-1");
  ASSERT_TRUE(source) << source.error().describe();
  EXPECT_EQ(source->operation_id, "plan-6");
  EXPECT_EQ(source->source_event_ids, "[\"ev-6\"]");
  EXPECT_EQ(source->sequence, 6u);
  auto settled = core::load_settled_echo_source_task_row(conn(), root(), "up-1");
  ASSERT_TRUE(settled) << settled.error().describe();
  EXPECT_EQ(settled->operation_id, "plan-6");

  run("UPDATE local_objects SET local_change_sequence=7");
  EXPECT_TRUE(core::load_echo_source_task_row(conn(), root(), "up-1"));
  auto moved_on = core::load_settled_echo_source_task_row(conn(), root(), "up-1");
  ASSERT_FALSE(moved_on);
  EXPECT_TRUE(moved_on.error().is_no_rows());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
