#include "store/echo/handoff_dependencies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/echo/plan_dispatch_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::x;

// A task with a latest attempt in `state`.
std::string task_rows(const std::string& id, const std::string& state) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan-x',1,'upsert_metadata','metadata',"
         "'p4_background','[]','[]',NULL,'[]','{}','idem-" + id + "',1);"
         "INSERT INTO operation_attempts VALUES ('root-a','" + id + "',0,'" + state +
         "',NULL,NULL,NULL,NULL,0,NULL,0);";
}

// Plan "a-dep" handed off to mutation "z-mut", whose echo is `echo_state`.
std::string handed_off_rows(const std::string& echo_state) {
  return test::dispatch_root_rows() + test::linked_item_rows("file", "a.txt") +
         "INSERT INTO local_objects VALUES ('root-a'," + x(test::object_id_hex) + "," + x(test::file_key_hex) +
         ",2,100,X'0102030405060709',480,'file','present','dirty','item-1','scope-1','" + test::after_name +
         "',5,0,2,NULL,NULL,NULL,NULL,'ev-1',0,1);" +
         task_rows("a-dep", "succeeded") + task_rows("z-mut", "succeeded") + task_rows("b-dep", "succeeded") +
         task_rows("waiter", "pending") +
         test::with_plan_id(test::journal_row("ev-1", 2, "renamed", "NULL", "NULL"), "a-dep") +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
         "response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'a-dep'," + x(test::hex(32, 1)) +
         "," + x(test::object_id_hex) + ",2,'rename','file','item-1',7,'responded','pending','" + echo_state + "',0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'a-dep','z-mut',0);"
         "INSERT INTO operation_dependencies VALUES ('root-a','waiter','a-dep'),('root-a','waiter','b-dep');";
}

class EffectiveDependenciesTest : public test::LocalObjectStoreTest {
 protected:
  std::expected<std::vector<std::string>, DispatchFailure> resolve(const std::string& op = "waiter") {
    return operation_dependencies_satisfied(store(), test::as_root("root-a"), test::as_operation(op));
  }
};

TEST_F(EffectiveDependenciesTest, dependencies_resolve_in_dependency_order_to_the_operations_that_finished_them) {
  run(handed_off_rows("echoed"));
  auto none = resolve("b-dep");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto resolved = resolve();
  ASSERT_TRUE(resolved.has_value()) << word(resolved.error());
  // "a-dep" comes first and stands for "z-mut": the list is not re-sorted.
  EXPECT_EQ(*resolved, (std::vector<std::string>{"z-mut", "b-dep"}));
}

TEST_F(EffectiveDependenciesTest, an_unfinished_dependency_is_not_ready) {
  struct Case {
    std::string name;
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"echo still pending", handed_off_rows("pending")},
      {"mutation not succeeded", handed_off_rows("echoed") + "UPDATE operation_attempts SET state='running',"
                                                           "lease_generation=1 WHERE operation_id='z-mut'"},
      {"plain dependency waiting",
       handed_off_rows("echoed") + "UPDATE operation_attempts SET state='pending' WHERE operation_id='b-dep'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    run(c.rows);
    auto resolved = resolve();
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), DispatchFailure::not_ready);
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(EffectiveDependenciesTest, more_than_128_dependencies_are_not_ready) {
  std::string rows = test::root_authority_rows() + task_rows("waiter", "pending");
  for (int i = 0; i < 129; ++i) {
    const std::string id = "dep-" + std::to_string(1000 + i);
    rows += task_rows(id, "succeeded") + "INSERT INTO operation_dependencies VALUES ('root-a','waiter','" + id + "');";
  }
  run(rows);
  EXPECT_EQ(resolve().error(), DispatchFailure::not_ready);
  run("DELETE FROM operation_dependencies WHERE depends_on_operation_id='dep-1128'");
  auto resolved = resolve();
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->size(), 128u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
