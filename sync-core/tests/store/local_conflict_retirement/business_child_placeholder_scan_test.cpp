#include "store/local_conflict_retirement/business_child_placeholder_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "model/operation/placeholder_guards.h"
#include "store/echo/remote_apply_reads.h"
#include "store/operation_tasks/dispatch_lookups.h"
#include "store/reservations/plan_task_rows.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/placeholder_plan_rows.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

namespace rows = test::placeholder_rows;

// A root whose current plan (generation 1) creates placeholders for the
// business children of local conflicts.
class BusinessChildScanTest : public test::FreshStoreTest {
 protected:
  void SetUp() override {
    test::FreshStoreTest::SetUp();
    exec(std::string(rows::seed_sql) +
         "INSERT INTO task_plans(root_key,plan_id,generation,task_count,task_count_known,plan_kind)"
         " VALUES ('root-a','plan-1',1,0,1,'materialized');");
  }

  // A live file "item-<n>" at revision 5, the plan's placeholder create
  // "child-<n>" for it, and a business child of conflict "c-<n>" waiting
  // for it in `phase`.
  void add_child(int n, const std::string& phase = "planned", PlanTaskTable table = PlanTaskTable::tasks) {
    const std::string id = std::to_string(n);
    const std::string item = "item-" + pad(n);
    exec("INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,modified_unix_ms,"
         "tombstone,owner_id,size,content_hash) VALUES ('root-a','" + item + "','folder-1','scope-1','file','f" + id +
         ".txt',5,0,0,1,10,'hash');");
    PlanTaskRecord task;
    task.task_id = "child-" + pad(n);
    task.causes = {"remote-change:" + id};
    task.affected = {item};
    task.preconditions = {"placeholder creation requires a vacant target"};
    task.expected_revision = 5;
    task.intent = PlanTaskIntent::create_placeholder;
    task.idempotency_key = task.task_id;
    task.payload = TaskPayload{rows::create_task("Docs/f" + id + ".txt", "docs/f" + id + ".txt")};
    task.guards = *create_placeholder_guards(PlaceholderMaterializationMode::create_if_missing, 5);
    auto appended = append_plan_task(store(), test::as_root("root-a"), table, task, 1, false);
    ASSERT_TRUE(appended) << static_cast<int>(appended.error());
    const bool bound = phase != "planned";
    exec("PRAGMA foreign_keys=OFF;"
         "INSERT INTO local_conflict_business_children(root_key,conflict_id,generation,retirement_turn,"
         "business_operation_id,business_lease_generation,child_operation_id,child_definition,canonical_snapshot,"
         "child_epoch,child_link_token,phase,completion_certificate) VALUES ('root-a','c-" + pad(n) + "',1,1,'business-" +
         pad(n) + "',1,'" + task.task_id + "','{}','{}'," + (bound ? "1,zeroblob(32)" : "NULL,NULL") + ",'" + phase +
         "'," + (phase == "completed" ? "'{}'" : "NULL") + ");PRAGMA foreign_keys=ON;");
  }

  // Keys sort as text: "c-02" before "c-10".
  static std::string pad(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

  // The journal took the child's task over as an operation already.
  void admit(int n) {
    exec("INSERT INTO operation_tasks VALUES ('root-a','child-" + pad(n) +
         "','plan-1',1,'create_placeholder','placeholder','p4_background','[]','[]',5,'[]','{}','child-" + pad(n) +
         "',0);");
  }

  std::expected<bool, BusinessChildScanError> scan(bool with_context = true) {
    std::optional<RetirementContext> context;
    if (with_context) context.emplace();
    return scan_business_child_placeholders(store(), test::as_root("root-a"), context);
  }

  bool answer(bool with_context = true) {
    auto r = scan(with_context);
    EXPECT_TRUE(r.has_value());
    return r && *r;
  }
};

TEST_F(BusinessChildScanTest, a_planned_child_waiting_for_its_placeholder_needs_attention) {
  EXPECT_FALSE(answer());  // no children: one empty page
  add_child(1);
  const std::string before = tables();
  EXPECT_TRUE(answer());
  EXPECT_FALSE(answer(false));  // without a context nothing is asked
  auto claimed = has_pending_business_child_placeholder(store(), test::as_root("root-a"));
  ASSERT_TRUE(claimed) << claimed.error().describe();
  EXPECT_TRUE(*claimed);
  EXPECT_EQ(tables(), before);
}

TEST_F(BusinessChildScanTest, only_unadmitted_current_placeholder_creates_of_open_children_count) {
  struct Case {
    std::string name;
    std::string phase;
    std::string change;
    bool admitted;
    bool expected;
  };
  const Case cases[] = {
      {"planned", "planned", "", false, true},
      {"bound", "bound", "", false, true},
      {"completed", "completed", "", false, false},
      {"task admitted already", "planned", "", true, false},
      {"item moved to another revision", "planned", "UPDATE sync_tree_items SET revision=6 WHERE item_id='item-01'",
       false, false},
      {"item tombstoned", "planned", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-01'", false, false},
      {"another materialization mode", "planned",
       "UPDATE tasks SET payload=json_set(payload,'$.CreatePlaceholder.materialization_mode','ReplaceExisting')",
       false, false},
      {"the plan moved to its final projection", "planned",
       "UPDATE task_plans SET plan_kind='bounded_final_projection'", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add_child(1, c.phase);
    if (c.admitted) admit(1);
    if (!c.change.empty()) exec(c.change);
    EXPECT_EQ(answer(), c.expected);
  }
}

TEST_F(BusinessChildScanTest, the_final_projection_holds_the_plan_when_the_header_says_so) {
  exec("UPDATE task_plans SET plan_kind='bounded_final_projection'");
  add_child(1, "planned", PlanTaskTable::final_plan_tasks);
  EXPECT_TRUE(answer());
}

TEST_F(BusinessChildScanTest, a_second_page_is_read_when_the_first_has_no_answer) {
  // 33 children in key order; the first 32 were admitted already, so only
  // the 33rd, on the second page of 32, waits for its placeholder.
  for (int n = 1; n <= 33; ++n) {
    add_child(n);
    if (n < 33) admit(n);
  }
  EXPECT_TRUE(answer());
  admit(33);
  EXPECT_FALSE(answer());
}

TEST_F(BusinessChildScanTest, a_planned_task_that_forms_no_operation_is_its_own_failure) {
  add_child(1);
  exec("UPDATE tasks SET causes='[\"\"]'");
  auto r = scan();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<MalformedPlannedTask>(r.error()));
  EXPECT_EQ(std::get<MalformedPlannedTask>(r.error()).task_id, "child-01");
  auto claimed = has_pending_business_child_placeholder(store(), test::as_root("root-a"));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().category, StoreErrorCategory::invalid_stored_data);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
