#include "store/operation_store/operation_task_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/bootstrap_absence_task.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::StoreErrorCategory;

constexpr std::string_view root = "root-a";

// The removal of item-1 at revision 8, planned by the bootstrap of
// generation 5, stored through the journal.
class OperationTaskMatchTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
    run("INSERT INTO sync_roots(root_key) VALUES ('root-a');");
    insert_bootstrap_absence_task(store(), root, "item-1", 8, 5);
    // The cases edit single columns of the stored row in place, which the
    // journal itself never does.
    run("DROP TRIGGER operation_tasks_immutable;");
  }

  core::StateStore& store() { return *store_; }
  void run(const std::string& sql) {
    auto r = store().connection().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n" << sql;
  }
  std::expected<bool, core::StoreError> match(std::string_view item = "item-1", std::int64_t revision = 8,
                                              const std::string& op = {}) {
    return core::find_matching_operation_task(store(), as_root(root), item, as_operation(op.empty() ? removal : op),
                                              revision);
  }

  const std::string removal = bootstrap_absence_operation("item-1", 8, 5);
  std::optional<core::StateStore> store_;
};

TEST_F(OperationTaskMatchTest, the_planned_removal_matches_and_nothing_is_written) {
  EXPECT_EQ(removal, "bootstrap-absence:generation:5:5:item-1:8:tombstone");
  const std::string before = image(store().connection());
  auto r = match();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(*r);
  EXPECT_EQ(image(store().connection()), before);

  // Inside a caller's transaction too.
  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  auto inside = match();
  ASSERT_TRUE(inside);
  EXPECT_TRUE(*inside);
}

TEST_F(OperationTaskMatchTest, the_key_is_built_from_plan_generation_item_and_revision) {
  EXPECT_EQ(core::bootstrap_absence_key("generation:7", 7, "x/y", 0), "bootstrap-absence:generation:7:7:x/y:0");
}

TEST_F(OperationTaskMatchTest, another_item_revision_or_operation_is_no_match) {
  // Same removal asked for another item, or at another revision: no row, or
  // a row whose key names someone else.
  auto other_item = match("item-2");
  ASSERT_TRUE(other_item);
  EXPECT_FALSE(*other_item);
  auto other_revision = match("item-1", 9);
  ASSERT_TRUE(other_revision);
  EXPECT_FALSE(*other_revision);
  auto unknown = match("item-1", 8, "bootstrap-absence:generation:5:5:item-1:8:tombstone-x");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(OperationTaskMatchTest, any_fact_that_differs_from_the_plan_is_no_match) {
  const std::string doc_remove = R"({"payload":{"Metadata":{"RemoteApply":{"effect":"RemoveSameLink","logical_size":10,)"
                                 R"("modified_unix_ms":1000,"depends_on_operation_id":null}}},"guards":[]})";
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"plan id names another generation than its column", "UPDATE operation_tasks SET generation=6"},
      {"plan id of another form", "UPDATE operation_tasks SET plan_id='plan-5'"},
      {"an extra source event",
       "UPDATE operation_tasks SET source_event_ids=json_insert(source_event_ids,'$[#]','ev-2')"},
      {"another source event", "UPDATE operation_tasks SET source_event_ids='[\"bootstrap-absence:x\"]'"},
      {"an extra affected identity", "UPDATE operation_tasks SET affected_identities='[\"item-1\",\"item-2\"]'"},
      {"no affected identity", "UPDATE operation_tasks SET affected_identities='[]'"},
      {"another idempotency key", "UPDATE operation_tasks SET idempotency_key='key-other'"},
      {"another intent", "UPDATE operation_tasks SET intent='apply_remote_placement'"},
      {"a removal that waits for another operation",
       "UPDATE operation_tasks SET payload='" +
           replaced(doc_remove, "\"depends_on_operation_id\":null", "\"depends_on_operation_id\":\"op-0\"") + "'"},
      {"another remote-apply effect",
       "UPDATE operation_tasks SET payload='" + replaced(doc_remove, "RemoveSameLink", "UpdateOnlineOnly") + "'"},
      {"a metadata payload of no remote apply", "UPDATE operation_tasks SET payload='{\"payload\":{\"Metadata\":\"None\"}}'"},
  };
  // The unchanged document reads as the match, so each case changes only
  // what its name says.
  run("UPDATE operation_tasks SET payload='" + doc_remove + "';");
  ASSERT_TRUE(*match());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT c;" + c.change + ";");
    auto r = match();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
    run("ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(OperationTaskMatchTest, a_task_under_another_operation_id_with_the_planned_facts_is_no_match) {
  // The row's every column is the plan's except the operation id.
  run("INSERT INTO operation_tasks SELECT root_key,'copy-of-removal',plan_id,generation,intent,executor_family,"
      "priority,source_event_ids,affected_identities,expected_revision,preconditions,payload,'key-copy',"
      "created_order+1 FROM operation_tasks;");
  auto r = match("item-1", 8, "copy-of-removal");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
}

TEST_F(OperationTaskMatchTest, a_negative_revision_is_refused_before_any_read) {
  run("CREATE TEMP TABLE operation_tasks(x);");  // a read would now fail
  auto r = match("item-1", -1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  EXPECT_NE(r.error().detail.find("-1"), std::string::npos) << r.error().detail;
}

TEST_F(OperationTaskMatchTest, an_undecodable_document_is_broken_data_even_when_other_facts_differ) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"source events not a list", "UPDATE operation_tasks SET source_event_ids='\"ev\"'"},
      {"source events with a number", "UPDATE operation_tasks SET source_event_ids='[1]'"},
      {"affected identities not JSON", "UPDATE operation_tasks SET affected_identities='[item-1'"},
      {"payload without its member", "UPDATE operation_tasks SET payload='{\"guards\":[]}'"},
      {"payload of an unknown variant", "UPDATE operation_tasks SET payload='{\"payload\":{\"Nothing\":1}}'"},
      {"payload with trailing text", "UPDATE operation_tasks SET payload=payload||' x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT c;" + c.change + "; UPDATE operation_tasks SET plan_id='plan-x';");
    auto r = match();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data) << r.error().describe();
    run("ROLLBACK TO c; RELEASE c;");
  }
}

TEST_F(OperationTaskMatchTest, a_failing_read_is_a_load_database_failure) {
  // A generation that is not an integer does not read.
  run("UPDATE operation_tasks SET generation='five';");
  auto r = match();
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().category, StoreErrorCategory::database) << r.error().describe();
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::sqlite);

  // A statement that cannot be prepared.
  run("CREATE TEMP TABLE operation_tasks(x);");
  auto missing = match();
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().category, StoreErrorCategory::database);
  EXPECT_EQ(missing.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(missing.error().database.kind, core::StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
