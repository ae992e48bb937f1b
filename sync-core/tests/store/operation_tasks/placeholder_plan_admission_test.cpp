#include "store/operation_tasks/placeholder_plan_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::PlanTaskTable;

// Plan generation 3 creates the folder placeholder ph-parent and, under it,
// the file placeholder ph-child; both were admitted as planned (the child
// through its materialization payload, written with other white space).
struct Plan {
  std::string table = "tasks";
  std::string parent_guards = "'[ {\"g\": 1} ]'";
  std::string child_mode = "";
  std::string admitted_child_revision = "5";
  std::string admitted_child_payload =
      "{\"payload\":{\"PlaceholderMaterialization\":{\"task\":{ \"CreatePlaceholder\" : "
      "{\"parent_operation_id\":\"ph-parent\"}}}},\"guards\":[]}";
  std::string dependencies = "('root-a','ph-child','ph-parent')";
  std::string extra_rows;

  std::string sql() const {
    const std::string order = table == "final_plan_tasks" ? ",1" : "";
    const std::string columns = "(root_key,task_id,causes,affected,preconditions,expected_revision,intent,"
                                "idempotency_key,payload,guards" + std::string(order.empty() ? ")" : ",plan_order)");
    return "INSERT INTO sync_roots(root_key) VALUES ('root-a');"
           "INSERT INTO task_plans(root_key,plan_id,generation) VALUES ('root-a','plan-1',3);"
           "INSERT INTO " + table + columns + " VALUES ('root-a','ph-parent','[\"c1\"]','[\"folder-1\"]','[]',1,"
           "'create_placeholder','k-parent','{\"CreatePlaceholder\":{\"materialization_mode\":\"CreateIfMissing\"}}'," +
           parent_guards + order + "),('root-a','ph-child','[\"c2\"]','[\"item-1\"]','[]',5,'create_placeholder',"
           "'k-child','{\"CreatePlaceholder\":{" + child_mode + "\"parent_operation_id\":\"ph-parent\"}}','[]'" +
           order + ");"
           "INSERT INTO operation_tasks VALUES ('root-a','ph-parent','plan-1',3,'create_placeholder','metadata',"
           "'p4_background','[\"c1\"]','[\"folder-1\"]',1,'[]','{\"payload\":{\"Metadata\":{\"CreatePlaceholder\":"
           "{\"materialization_mode\":\"CreateIfMissing\"}}},\"guards\":[{\"g\":1}]}','k-parent',1),"
           "('root-a','ph-child','plan-1',3,'create_placeholder','metadata','p4_background','[\"c2\"]',"
           "'[\"item-1\"]'," + admitted_child_revision + ",'[]','" + admitted_child_payload + "','k-child',2);" +
           extra_rows + (dependencies.empty() ? "" : "INSERT INTO operation_dependencies VALUES " + dependencies + ";");
  }
};

class PlaceholderPlanAdmission : public FreshStoreTest {
 protected:
  std::expected<void, core::StoreError> check(std::int64_t generation = 3, PlanTaskTable table = PlanTaskTable::tasks) {
    return core::check_placeholder_plan_admission(store(), as_root("root-a"), generation, table);
  }
};

TEST_F(PlaceholderPlanAdmission, a_plan_admitted_as_planned_passes) {
  struct Case {
    const char* name;
    Plan plan;
    PlanTaskTable table;
  };
  Plan final_plan;
  final_plan.table = "final_plan_tasks";
  Plan other_mode;
  other_mode.child_mode = "\"materialization_mode\":\"DehydrateOnly\",";
  other_mode.admitted_child_revision = "6";
  Plan bind_mode;
  bind_mode.child_mode = "\"materialization_mode\":\"BindExistingResident\",";
  bind_mode.admitted_child_payload =
      "{\"payload\":{\"Metadata\":{\"CreatePlaceholder\":{\"materialization_mode\":\"BindExistingResident\","
      "\"parent_operation_id\":\"ph-parent\"}}},\"guards\":[]}";
  const std::vector<Case> cases = {
      {"guards equal as JSON", Plan{}, PlanTaskTable::tasks},
      {"the bounded final projection", final_plan, PlanTaskTable::final_plan_tasks},
      {"a bind of an existing resident file", bind_mode, PlanTaskTable::tasks},
      {"a mode that neither creates nor binds is not its concern", other_mode, PlanTaskTable::tasks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.plan.sql());
    auto r = check(3, c.table);
    EXPECT_TRUE(r) << r.error().describe();
  }
  // Tasks of another generation, or of the other table, are not looked at.
  SetUp();
  Plan drifted;
  drifted.admitted_child_revision = "6";
  exec(drifted.sql());
  EXPECT_TRUE(check(2));
  EXPECT_TRUE(check(3, PlanTaskTable::final_plan_tasks));
}

TEST_F(PlaceholderPlanAdmission, any_difference_from_the_plan_refuses_the_count) {
  const auto with = [](auto change) {
    Plan p;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    Plan plan;
  };
  const std::vector<Case> cases = {
      {"an extra dependency", with([](Plan& p) {
         p.dependencies += ",('root-a','ph-child','other-1')";
         p.extra_rows = "INSERT INTO operation_tasks VALUES ('root-a','other-1','plan-1',3,'upload_content',"
                        "'transfer','p3_user_mutation','[]','[]',NULL,'[]','{}','k-other',3);";
       })},
      {"the parent dependency missing", with([](Plan& p) { p.dependencies.clear(); })},
      {"a dependency of the parent",
       with([](Plan& p) { p.dependencies = "('root-a','ph-child','ph-parent'),('root-a','ph-parent','ph-child')"; })},
      {"another expected revision", with([](Plan& p) { p.admitted_child_revision = "6"; })},
      {"another payload",
       with([](Plan& p) { p.admitted_child_payload = replaced(p.admitted_child_payload, "ph-parent", "ph-other"); })},
      {"other guards", with([](Plan& p) { p.parent_guards = "'[{\"g\":2}]'"; })},
      {"no guards planned", with([](Plan& p) { p.parent_guards = "NULL"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.plan.sql());
    auto r = check();
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is_database()) << r.error().describe();
    EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::invalid_stored_data);
  }
  SetUp();
  exec(Plan{}.sql());
  auto negative = check(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().database.kind, core::StoreErrorKind::invalid_stored_data);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
