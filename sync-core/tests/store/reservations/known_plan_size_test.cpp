#include "store/reservations/known_plan_size.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;

std::string plan_task_sql(std::string_view table, std::string_view id, std::string_view intent) {
  return "INSERT INTO " + std::string(table) +
         "(root_key,task_id,causes,affected,preconditions,intent,idempotency_key,plan_order) VALUES ('root-a','" +
         std::string(id) + "','[]','[]','[]','" + std::string(intent) + "','" + std::string(id) + "',0);";
}

TEST(KnownPlanSize, the_header_count_must_be_borne_out_by_the_plan_table) {
  const std::string header = "INSERT INTO task_plans(root_key,plan_id,generation,task_count,task_count_known,plan_kind)"
                             " VALUES ('root-a','plan-1',4,";
  struct Case {
    const char* name;
    std::string setup;
    std::optional<KnownPlanSize> size;  // none: the failure below
    StoreErrorKind kind = StoreErrorKind::sqlite;
  };
  const Case cases[] = {
      {"no plan header", "", std::nullopt, StoreErrorKind::sqlite},
      {"count not known", header + "0,0,'materialized');", std::nullopt, StoreErrorKind::sqlite},
      {"empty plan", header + "0,1,'materialized');", KnownPlanSize{4, 0}},
      {"materialized plan counted in tasks",
       header + "2,1,'materialized');" + plan_task_sql("tasks", "t1", "upsert") + plan_task_sql("tasks", "t2", "local") +
           plan_task_sql("final_plan_tasks", "f1", "upsert"),
       KnownPlanSize{4, 2}},
      {"final projection counted in final_plan_tasks",
       header + "1,1,'bounded_final_projection');" + plan_task_sql("tasks", "t1", "upsert") +
           plan_task_sql("tasks", "t2", "upsert") + plan_task_sql("final_plan_tasks", "f1", "remove"),
       KnownPlanSize{4, 1}},
      {"count above the rows", header + "3,1,'materialized');" + plan_task_sql("tasks", "t1", "upsert") +
                                   plan_task_sql("tasks", "t2", "upsert"),
       std::nullopt, StoreErrorKind::invalid_stored_data},
      {"row of an unknown intent", header + "1,1,'materialized');" + plan_task_sql("tasks", "t1", "upsert_metadata"),
       std::nullopt, StoreErrorKind::invalid_stored_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto store = create_state_store_file(dir.file("sync-state.sqlite"));
    ASSERT_TRUE(store) << store.error().describe();
    auto seeded = store->connection().execute_batch("INSERT INTO sync_roots(root_key) VALUES ('root-a');" + c.setup);
    ASSERT_TRUE(seeded) << seeded.error().describe();
    auto size = load_known_plan_size(*store, as_root("root-a"));
    if (c.size) {
      ASSERT_TRUE(size) << size.error().describe();
      EXPECT_EQ(*size, *c.size);
      continue;
    }
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().category, StoreErrorCategory::database);
    EXPECT_EQ(size.error().database.operation, StoreOperation::write);
    EXPECT_EQ(size.error().database.kind, c.kind);
    EXPECT_FALSE(size.error().database.sqlite_code.has_value());
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
