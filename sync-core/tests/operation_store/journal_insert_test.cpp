#include "operation_store/journal_insert.h"

#include <gtest/gtest.h>

#include "operation_store/journal_fixture.h"
#include "operation_store/journal_lease.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using JournalInsert = test::JournalStoreTest;

TEST_F(JournalInsert, writes_rows_in_creation_order_and_reads_them_back) {
  auto answer = insert({task("op-a"), task("op-b", 9)});
  EXPECT_EQ(answer.inserted, (std::vector<std::string>{"op-a", "op-b"}));
  EXPECT_TRUE(answer.already_stored.empty());

  EXPECT_EQ(count("SELECT created_order FROM operation_tasks WHERE operation_id='op-b'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts WHERE attempt_number=0 AND state='runnable' "
                  "AND lease_generation IS NULL"),
            2);
  EXPECT_EQ(text("SELECT payload FROM operation_tasks WHERE operation_id='op-a'"),
            R"({"payload":{"TransferProgress":{"Hydration":{"requested_ranges":[{"start":0,"end_exclusive":5}]}}},)"
            R"("guards":[],"execution_binding":"process_local_callback"})");
  EXPECT_EQ(text("SELECT intent || '|' || executor_family || '|' || priority || '|' || source_event_ids || '|' || "
                 "affected_identities || '|' || preconditions || '|' || plan_id FROM operation_tasks "
                 "WHERE operation_id='op-a'"),
            R"(hydrate_range|transfer|p1_interactive|["e1"]|["item-1"]|["writer_validated_hydration_demand"]|plan-1)");
  // SQL reads the binding by path, as the hydration checks do.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_tasks "
                  "WHERE json_extract(payload, '$.execution_binding')='process_local_callback'"),
            2);

  auto read = read_operation_task(store(), "root-j", "op-b");
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(read->definition, definition("op-b", 9));
  EXPECT_EQ(read->definition.durability(), OperationDurability::process_local_callback);
  EXPECT_EQ(read->plan_id, "plan-1");
  EXPECT_EQ(read->created_order, 1);
  EXPECT_FALSE(store().connection().in_transaction());

  // A later root's first task starts at 0 again.
  exec("INSERT INTO sync_roots (root_key) VALUES ('root-k')");
  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  const OperationTaskRecord other = task("op-c");
  ASSERT_TRUE(insert_operation_task(store(), "root-k", std::span(&other, 1)));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count("SELECT created_order FROM operation_tasks WHERE operation_id='op-c'"), 0);
}

TEST_F(JournalInsert, identical_task_is_reported_as_stored_and_not_written_twice) {
  insert({task("op-a")});
  const std::string before = snapshot();
  auto again = insert({task("op-a"), task("op-b")});
  EXPECT_EQ(again.already_stored, std::vector<std::string>{"op-a"});
  EXPECT_EQ(again.inserted, std::vector<std::string>{"op-b"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts WHERE operation_id='op-a'"), 1);
  EXPECT_NE(snapshot(), before);
}

TEST_F(JournalInsert, refusals_change_nothing) {
  insert({task("op-a")});
  struct Case {
    const char* name;
    std::string root;
    OperationTaskRecord task;
    StoreErrorCategory category;
    std::string journal_category;
  };
  OperationTaskRecord same_key = task("op-z");
  {
    OperationDefinitionParts p;
    p.operation_id = "op-z";
    p.idempotency_key = "key-op-a";
    p.intent = OperationIntent::hydrate_range;
    p.source_event_ids = {"e1"};
    p.affected_identities = {"item-1"};
    p.expected_revision = 7;
    p.payload = OperationPayload{TransferProgressPayload{HydrationProgress{{{0, 5}}}}};
    same_key.definition = *build_operation_definition(std::move(p));
  }
  OperationTaskRecord durable = task("op-a");
  durable.definition = with_durability(durable.definition, OperationDurability::durable);
  OperationTaskRecord blank_plan = task("op-n");
  blank_plan.plan_id = " ";
  const std::vector<Case> cases = {
      {"same id, other ranges", "root-j", task("op-a", 6), StoreErrorCategory::journal, "definition_conflict"},
      {"same id, other binding", "root-j", durable, StoreErrorCategory::journal, "definition_conflict"},
      {"idempotency key of another operation", "root-j", same_key, StoreErrorCategory::journal,
       "definition_conflict"},
      {"missing prerequisite", "root-j", task("op-d", 5, {"op-missing"}), StoreErrorCategory::journal,
       "missing_dependency"},
      {"blank plan id", "root-j", blank_plan, StoreErrorCategory::invalid_input, ""},
      {"blank root key", " ", task("op-n"), StoreErrorCategory::invalid_input, ""},
      {"unregistered root", "root-x", task("op-n"), StoreErrorCategory::database, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = snapshot();
    auto tx = store().connection().begin();
    ASSERT_TRUE(tx);
    auto r = insert_operation_task(store(), c.root, std::span(&c.task, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, c.category) << r.error().describe();
    EXPECT_EQ(r.error().journal_category, c.journal_category);
    ASSERT_TRUE(tx->rollback());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(JournalInsert, task_with_prerequisites_starts_pending_with_its_edges) {
  insert({task("op-a"), task("op-b", 5, {"op-a"})});
  EXPECT_EQ(text("SELECT state FROM operation_attempts WHERE operation_id='op-b'"), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_dependencies WHERE operation_id='op-b' "
                  "AND depends_on_operation_id='op-a'"),
            1);
  auto read = read_operation_task(store(), "root-j", "op-b");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->definition.dependencies(), std::vector<std::string>{"op-a"});
}

TEST_F(JournalInsert, failed_commit_loses_the_insert_whole_and_a_retry_inserts_once) {
  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  const std::vector<OperationTaskRecord> tasks = {task("op-a"), task("op-b", 5, {"op-a"})};
  ASSERT_TRUE(insert_operation_task(store(), "root-j", tasks));
  store().connection().fail_next_commit_for_testing();
  ASSERT_FALSE(tx->commit());

  reopen();
  EXPECT_EQ(snapshot(), "\n\n\n");
  auto retried = insert(tasks);
  EXPECT_EQ(retried.inserted.size(), 2u);
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_tasks"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts"), 2);
  auto again = insert(tasks);
  EXPECT_EQ(again.already_stored.size(), 2u);
}

TEST_F(JournalInsert, resolve_registered_root_key) {
  auto ok = resolve_registered_root_key(store(), "root-j");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "root-j");
  for (const std::string& bad : {std::string(" \t"), std::string(1025, 'r'), std::string("root-x")}) {
    auto r = resolve_registered_root_key(store(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_input);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
