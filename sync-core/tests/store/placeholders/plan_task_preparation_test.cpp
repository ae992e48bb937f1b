#include "store/placeholders/plan_task_preparation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "model/operation/placeholder_guards.h"
#include "store/db/sql.h"
#include "support/checked_keys.h"
#include "support/placeholder_plan_rows.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::placeholder_rows::create_task;
using test::placeholder_rows::seed_sql;

PlanTaskRecord placeholder_task(std::uint64_t revision = 5) {
  PlanTaskRecord t;
  t.task_id = "placeholder:item-1";
  t.causes = {"remote-change:1"};
  t.affected = {"item-1"};
  t.expected_revision = revision;
  t.intent = PlanTaskIntent::create_placeholder;
  t.idempotency_key = t.task_id;
  t.payload = TaskPayload{create_task()};
  t.guards = *create_placeholder_guards(PlaceholderMaterializationMode::create_if_missing, revision);
  return t;
}

class PlaceholderPlanTaskPreparationTest : public test::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    exec(seed_sql);
  }
  std::expected<PlaceholderTaskPreparation, StoreError> prepare(const PlanTaskRecord& task) {
    return prepare_placeholder_plan_task(*store_, as_root("root-a"), task, "plan-1", 1);
  }
};

TEST_F(PlaceholderPlanTaskPreparationTest, a_new_task_plans_its_link_and_a_finished_one_is_already_present) {
  auto first = prepare(placeholder_task());
  ASSERT_TRUE(first) << first.error().describe();
  const auto* plan = std::get_if<PlaceholderMaterializationPlan>(&*first);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->operation_id, "placeholder:item-1");
  EXPECT_EQ(plan->identity_generation, 1);

  // The platform created it and the creation committed.
  exec("UPDATE operation_attempts SET state='succeeded' WHERE operation_id='placeholder:item-1';"
       "UPDATE platform_item_links SET link_state='present', platform_local_identity=zeroblob(32),"
       " last_validated_usn=9 WHERE item_id='item-1';"
       "UPDATE item_runtime_states SET placeholder_presence='present' WHERE item_id='item-1';");
  auto again = prepare(placeholder_task());
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_TRUE(std::holds_alternative<PlaceholderAlreadyPresent>(*again));
}

TEST_F(PlaceholderPlanTaskPreparationTest, tasks_that_cannot_be_prepared_are_refused_without_writing) {
  PlanTaskRecord other_intent = placeholder_task();
  other_intent.intent = PlanTaskIntent::upsert;
  other_intent.payload = TaskPayload{};
  PlanTaskRecord two_items = placeholder_task();
  two_items.affected.push_back("item-2");
  struct Case {
    const char* name;
    const char* setup;
    PlanTaskRecord task;
  };
  const Case cases[] = {
      {"not a placeholder task", "", other_intent},
      {"two items", "", two_items},
      {"another revision than the tree's", "", placeholder_task(6)},
      {"tombstoned at the revision", "UPDATE sync_tree_items SET tombstone=1 WHERE item_id='item-1'",
       placeholder_task()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(std::string("SAVEPOINT c;") + c.setup);
    const std::string before = test::image(store_->connection());
    auto r = prepare(c.task);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input) << r.error().describe();
    EXPECT_EQ(test::image(store_->connection()), before);
    exec("ROLLBACK TO c; RELEASE c;");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
