#include "store/operation_tasks/local_mutation_plan_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/operation/samples.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

std::string plan_document(const std::string& plan_json) {
  return "{\"payload\":{\"LocalMutationPlanV1\":" + plan_json +
         "},\"guards\":[],\"execution_binding\":\"durable\"}";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class LocalMutationPlanReadTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec("INSERT INTO sync_roots(root_key) VALUES ('root-a');");
  }

  // One task "op-1" with the given definition and stored document.
  void task(const std::string& intent, const std::string& family, const std::string& document) {
    exec("INSERT INTO operation_tasks VALUES ('root-a','op-1','plan-1',1,'" + intent + "','" + family +
         "','p4_background','[\"ev-4\",\"ev-6\"]','[]',NULL,'[]','" + document + "','idem-1',1);");
  }

  core::StoredPlan read(const std::string& operation = "op-1") {
    auto r = core::read_local_mutation_plan(conn(), as_root("root-a"), as_operation(operation));
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r.value_or(core::StoredPlan{});
  }
};

TEST_F(LocalMutationPlanReadTest, a_stored_plan_reads_back_with_its_source_events) {
  task("reconcile_local_observation", "metadata", plan_document(op::linked_plan_json()));
  const core::StoredPlan stored = read();
  EXPECT_EQ(stored.kind, core::StoredPlanKind::plan);
  ASSERT_TRUE(stored.plan.has_value());
  EXPECT_EQ(*stored.plan, op::linked_plan());
  EXPECT_EQ(stored.source_event_ids, "[\"ev-4\",\"ev-6\"]");
}

TEST_F(LocalMutationPlanReadTest, each_other_stored_form_is_named) {
  struct Case {
    const char* name;
    std::string intent = "reconcile_local_observation";
    std::string family = "metadata";
    std::string document;
    core::StoredPlanKind expected;
  };
  const std::string plan = op::linked_plan_json();
  const std::vector<Case> cases = {
      {"an upload task", "upload_content", "metadata", plan_document(plan), core::StoredPlanKind::no_task},
      {"a transfer task", "reconcile_local_observation", "transfer", plan_document(plan),
       core::StoredPlanKind::no_task},
      {"an upload payload", "reconcile_local_observation", "metadata",
       "{\"payload\":{\"UploadContent\":" + op::plain_upload_json() + "}}", core::StoredPlanKind::other_payload},
      {"a first sequence of 0", "reconcile_local_observation", "metadata",
       plan_document(replaced(plan, "\"first_sequence\":4", "\"first_sequence\":0")),
       core::StoredPlanKind::invalid_plan},
      {"a first sequence after the terminal one", "reconcile_local_observation", "metadata",
       plan_document(replaced(plan, "\"first_sequence\":4", "\"first_sequence\":7")),
       core::StoredPlanKind::invalid_plan},
      {"an authority generation of 0", "reconcile_local_observation", "metadata",
       plan_document(replaced(plan, "\"source_authority_generation\":3", "\"source_authority_generation\":0")),
       core::StoredPlanKind::invalid_plan},
      {"no payload member", "reconcile_local_observation", "metadata", "{\"guards\":[]}",
       core::StoredPlanKind::undecodable},
      {"a plan member missing", "reconcile_local_observation", "metadata",
       plan_document(replaced(plan, "\"identity_generation\":2,", "")), core::StoredPlanKind::undecodable},
      {"an unknown variant", "reconcile_local_observation", "metadata", "{\"payload\":{\"Shred\":{}}}",
       core::StoredPlanKind::undecodable},
      {"not JSON", "reconcile_local_observation", "metadata", "plan", core::StoredPlanKind::undecodable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    task(c.intent, c.family, c.document);
    const core::StoredPlan stored = read();
    EXPECT_EQ(stored.kind, c.expected) << core::word(stored.kind);
    EXPECT_FALSE(stored.plan.has_value());
  }
}

TEST_F(LocalMutationPlanReadTest, a_missing_task_is_no_task_and_a_failing_statement_a_store_failure) {
  EXPECT_EQ(read("op-1").kind, core::StoredPlanKind::no_task);
  exec("DROP TABLE operation_tasks;");
  auto r = core::read_local_mutation_plan(conn(), as_root("root-a"), as_operation("op-1"),
                                          core::StoreOperation::migration);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_database());
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::sqlite);
  EXPECT_TRUE(r.error().database.sqlite_code.has_value());
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::migration);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
