#include "store/operation_store/journal_insert.h"

#include <gtest/gtest.h>

#include "store/operation_store/journal_fixture.h"
#include "store/operation_store/journal_repeat.h"
#include "store/operation_store/journal_task.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_operation;

// A local observation planned from one event.
OperationDefinition observation(const std::string& id, const std::string& event,
                                std::vector<std::string> dependencies = {}) {
  OperationDefinitionParts p;
  p.operation_id = id;
  p.idempotency_key = "key-" + id;
  p.intent = OperationIntent::reconcile_local_observation;
  p.source_event_ids = {event};
  p.affected_identities = {"obj-1"};
  p.payload = OperationPayload{MetadataPayload{}};
  p.dependencies = std::move(dependencies);
  auto d = build_operation_definition(std::move(p));
  EXPECT_TRUE(d);
  return *d;
}

class JournalInsert : public test::JournalStoreTest {
 protected:
  // The insert inside a transaction that is rolled back, whatever it answers.
  std::expected<InsertOutcome, StoreError> try_insert(std::vector<OperationDefinition> tasks,
                                                      std::string_view plan_id = "plan-1",
                                                      PlanScope scope = PlanScope::operations_only) {
    auto tx = store().connection().begin();
    EXPECT_TRUE(tx);
    return insert_operation_task(store(), root(), plan_id, tasks, scope);
  }

  // Commits when the insert succeeds.
  std::expected<InsertOutcome, StoreError> insert_scoped(std::vector<OperationDefinition> tasks,
                                                         std::string_view plan_id) {
    auto tx = store().connection().begin();
    EXPECT_TRUE(tx);
    auto r = insert_operation_task(store(), root(), plan_id, tasks, PlanScope::plan_tasks);
    if (r) EXPECT_TRUE(tx->commit());
    return r;
  }
};

TEST_F(JournalInsert, writes_task_attempt_and_payload_and_reads_them_back) {
  auto durable = with_durability(task("op-b", 9), OperationDurability::durable);
  auto answer = insert({task("op-a"), durable, observation("op-c", "e1", {"op-a"})});
  EXPECT_EQ(answer, (InsertOutcome{std::nullopt, 3, 0}));

  EXPECT_EQ(text("SELECT group_concat(operation_id || ':' || created_order, ',') FROM "
                 "(SELECT * FROM operation_tasks ORDER BY created_order)"),
            "op-a:0,op-b:1,op-c:2");
  // Only a process-local hydration callback starts runnable.
  EXPECT_EQ(text("SELECT group_concat(operation_id || ':' || state, ',') FROM (SELECT * FROM operation_attempts "
                 "WHERE attempt_number=0 AND retry_count=0 AND checkpoint_revision=0 AND lease_generation IS NULL "
                 "ORDER BY operation_id)"),
            "op-a:runnable,op-b:pending,op-c:pending");
  EXPECT_EQ(text("SELECT payload FROM operation_tasks WHERE operation_id='op-a'"),
            R"({"payload":{"TransferProgress":{"Hydration":{"requested_ranges":[{"start":0,"end_exclusive":5}]}}},)"
            R"("guards":[],"execution_binding":"process_local_callback"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_tasks WHERE json_extract(payload,'$.execution_binding')='durable'"),
            2);
  EXPECT_EQ(text("SELECT depends_on_operation_id FROM operation_dependencies WHERE operation_id='op-c'"), "op-a");

  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  auto loaded = load_operation_with_dependencies(store(), root(), as_operation("op-c"));
  ASSERT_TRUE(loaded) << loaded.error().describe();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, observation("op-c", "e1", {"op-a"}));
  auto none = load_operation_with_dependencies(store(), root(), as_operation("op-zz"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(JournalInsert, created_order_continues_and_skips_repetitions) {
  exec("INSERT INTO operation_tasks VALUES ('root-j','op-old','plan-0',0,'reconcile_local_observation','metadata',"
       "'p4_background','[\"e\"]','[\"obj-1\"]',NULL,'[]','{\"payload\":{\"Metadata\":\"None\"},\"guards\":[]}',"
       "'key-op-old',7)");
  insert({observation("op-a", "e1")});
  auto answer = insert({observation("op-b", "e2"), observation("op-a", "e1"), observation("op-c", "e3")});
  EXPECT_EQ(answer, (InsertOutcome{std::nullopt, 2, 1}));
  EXPECT_EQ(text("SELECT group_concat(operation_id || ':' || created_order, ',') FROM "
                 "(SELECT * FROM operation_tasks ORDER BY created_order)"),
            "op-old:7,op-a:8,op-b:9,op-c:10");
}

TEST_F(JournalInsert, repeated_insert_writes_nothing_and_a_different_one_is_refused) {
  auto first = insert({task("op-a")});
  EXPECT_EQ(first, (InsertOutcome{"op-a", 1, 0}));
  const std::string stored = snapshot();

  // The same operation under another plan id is still the same operation.
  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  auto again = insert_operation_task(store(), root(), "plan-2", std::vector{task("op-a")});
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, (InsertOutcome{"op-a", 0, 1}));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(snapshot(), stored);

  OperationDefinitionParts same_key;
  same_key.operation_id = "op-new";
  same_key.idempotency_key = "key-op-a";
  same_key.intent = OperationIntent::reconcile_local_observation;
  same_key.source_event_ids = {"e1"};
  same_key.payload = OperationPayload{MetadataPayload{}};
  struct Case {
    const char* name;
    OperationDefinition definition;
  };
  const Case cases[] = {
      {"same id, other payload", task("op-a", 9)},
      {"same id, other lane", [] {
         auto p = parts("op-a");
         p.priority = OperationLane::p0_deadline;
         return *build_operation_definition(std::move(p));
       }()},
      {"new id, used idempotency key", *build_operation_definition(same_key)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = try_insert({c.definition});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "idempotency_fingerprint_mismatch") << r.error().describe();
    EXPECT_EQ(snapshot(), stored);
  }
}

TEST_F(JournalInsert, refusals_write_nothing) {
  insert({task("op-stored")});
  const std::string stored = snapshot();
  std::vector<OperationDefinition> too_many;
  for (int i = 0; i < 513; ++i) too_many.push_back(observation("op-" + std::to_string(i), "e"));
  struct Case {
    const char* name;
    std::string plan_id;
    std::vector<OperationDefinition> batch;
    std::string category;
  };
  const Case cases[] = {
      {"plan id of 1025 bytes", std::string(1025, 'p'), {task("op-a")}, "invalid_operation"},
      {"empty plan id", "", {task("op-a")}, "invalid_operation"},
      {"blank plan id", " \t", {task("op-a")}, "invalid_operation"},
      {"513 definitions", "plan-1", too_many, "invalid_operation"},
      {"id twice in the batch", "plan-1", {task("op-a"), task("op-a", 9)}, "invalid_operation"},
      {"A and B wait on each other", "plan-1",
       {observation("op-a", "e1", {"op-b"}), observation("op-b", "e2", {"op-a"})}, "dependency_cycle"},
      {"dependency neither in the batch nor stored", "plan-1", {observation("op-a", "e1", {"op-x"})},
       "unknown_dependency"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = try_insert(c.batch, c.plan_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.category) << r.error().describe();
    EXPECT_EQ(snapshot(), stored);
  }
  // Accepted at the edges: a plan id of exactly 1024 bytes, an empty batch.
  auto edge = try_insert({task("op-a")}, std::string(1024, 'p'));
  ASSERT_TRUE(edge) << edge.error().describe();
  auto empty = try_insert({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (InsertOutcome{std::nullopt, 0, 0}));
}

TEST_F(JournalInsert, batch_order_does_not_matter_for_dependencies_inside_it) {
  insert({observation("op-b", "e2", {"op-a"}), observation("op-a", "e1")});
  insert({observation("op-c", "e3"), observation("op-d", "e4", {"op-c", "op-b"})});
  EXPECT_EQ(text("SELECT group_concat(operation_id || '>' || depends_on_operation_id, ',') FROM "
                 "(SELECT * FROM operation_dependencies ORDER BY 2, 3)"),
            "op-b>op-a,op-d>op-b,op-d>op-c");
}

TEST_F(JournalInsert, plan_scoped_insert_may_wait_on_plan_tasks_and_adopt_its_own_tasks) {
  exec("INSERT INTO task_plans (root_key, plan_id, plan_kind) VALUES ('root-j','plan-p','materialized')");
  exec("INSERT INTO tasks (root_key, task_id, causes, affected, preconditions, intent, idempotency_key) "
       "VALUES ('root-j','upsert:later','[]','[]','[]','upsert','upsert:later')");
  exec("INSERT INTO tasks (root_key, task_id, causes, affected, preconditions, intent, idempotency_key) "
       "VALUES ('root-j','placeholder:later','[]','[]','[]','create_placeholder','placeholder:later')");

  // A plan task that is not an operation yet: accepted, and no row for it.
  auto waiting = insert_scoped({observation("op-a", "e1", {"upsert:later"})}, "plan-p");
  ASSERT_TRUE(waiting) << waiting.error().describe();
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_dependencies"), 0);
  auto placeholder = insert_scoped({observation("op-b", "e2", {"placeholder:later"})}, "plan-p");
  ASSERT_FALSE(placeholder);
  EXPECT_EQ(placeholder.error().journal_category, "unknown_dependency");

  // The re-run adds a dependency to a task still untouched under its plan.
  insert_scoped({observation("op-c", "e3")}, "plan-p");
  auto adopted = insert_scoped({observation("op-c", "e3", {"op-a"})}, "plan-p");
  ASSERT_TRUE(adopted) << adopted.error().describe();
  EXPECT_EQ(*adopted, (InsertOutcome{"op-c", 0, 1}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_dependencies WHERE operation_id='op-c'"), 0);

  // Once its attempt 0 has moved, the same re-run is another operation.
  exec("UPDATE operation_attempts SET state='runnable' WHERE operation_id='op-c'");
  auto claimed = insert_scoped({observation("op-c", "e3", {"op-a"})}, "plan-p");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().journal_category, "idempotency_fingerprint_mismatch");

  // A local observation re-planned from a newer event: only a plan re-run
  // accepts it.
  insert_scoped({observation("op-e", "e5")}, "plan-p");
  auto newer = insert_scoped({observation("op-e", "e6")}, "plan-p");
  ASSERT_TRUE(newer) << newer.error().describe();
  EXPECT_EQ(newer->replayed, 1u);
  auto unscoped = try_insert({observation("op-e", "e6")}, "plan-p");
  ASSERT_FALSE(unscoped);
  EXPECT_EQ(unscoped.error().journal_category, "idempotency_fingerprint_mismatch");
}

TEST_F(JournalInsert, stored_rows_the_writer_never_produces_do_not_load) {
  insert({task("op-a"), observation("op-m", "e1")});
  exec("INSERT INTO operation_tasks VALUES ('root-j','op-c','plan-1',0,'reconcile_local_observation','metadata',"
       "'p4_background','[\"e\"]','[]',NULL,'[]','{\"payload\":{\"Metadata\":\"None\"},\"guards\":[]}','key-op-c',5)");
  exec("INSERT INTO operation_tasks VALUES ('root-j','op-b','plan-1',0,'reconcile_local_observation','metadata',"
       "'p4_background','[\"e\"]','[]',NULL,'[]','{\"payload\":{\"Metadata\":\"None\"},\"guards\":[]}','key-op-b',6)");
  exec("INSERT INTO operation_dependencies VALUES ('root-j','op-m','op-c'),('root-j','op-m','op-b'),"
       "('root-j','op-m','op-a')");
  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  auto dependencies = load_operation_dependencies(store(), root(), as_operation("op-m"));
  ASSERT_TRUE(dependencies);
  EXPECT_EQ(*dependencies, (std::vector<std::string>{"op-a", "op-b", "op-c"}));

  struct Case {
    const char* name;
    const char* change;
  };
  const Case cases[] = {
      {"lane with an upper-case letter", "priority='P1_interactive'"},
      {"negative expected revision", "expected_revision=-1"},
      {"negative generation", "generation=-1"},
      {"unknown intent", "intent='Hydrate_range'"},
      {"payload not a document", "payload='[]'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DROP TRIGGER IF EXISTS operation_tasks_immutable");
    exec(std::string("UPDATE operation_tasks SET ") + c.change + " WHERE operation_id='op-a'");
    auto loaded = load_operation_task(store(), root(), as_operation("op-a"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().journal_category, "invalid_stored_data");
    exec("UPDATE operation_tasks SET priority='p1_interactive', expected_revision=7, generation=3, "
         "intent='hydrate_range', payload=(SELECT payload FROM operation_tasks WHERE operation_id='op-m') "
         "WHERE operation_id='op-a'");
  }
  // A family that is not the intent's loads, and fails only the stored-task check.
  exec("UPDATE operation_tasks SET executor_family='platform' WHERE operation_id='op-m'");
  auto wrong_family = load_operation_task(store(), root(), as_operation("op-m"));
  ASSERT_TRUE(wrong_family && *wrong_family);
  EXPECT_TRUE(load_operation_with_dependencies(store(), root(), as_operation("op-m")));
  auto checked = check_stored_operation_task(**wrong_family, *dependencies);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().journal_category, "invalid_stored_data");

  EXPECT_EQ(parse_attempt_state("Running").error().journal_category, "invalid_stored_data");
  EXPECT_EQ(parse_operation_lane("p1_interactive").value(), OperationLane::p1_interactive);
  auto binding = load_placeholder_binding_generation(store(), root(), as_operation("op-c"));
  ASSERT_FALSE(binding);
  EXPECT_EQ(binding.error().journal_category, "invalid_stored_data");
  auto missing = load_placeholder_binding_generation(store(), root(), as_operation("op-none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().journal_category, "invalid_stored_data");
}

TEST_F(JournalInsert, dependency_graph_check_finds_cycles_and_dangling_rows) {
  insert({observation("op-a", "e1"), observation("op-b", "e2", {"op-a"})});
  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  EXPECT_TRUE(check_dependency_graph(store(), root()));
  exec("INSERT INTO operation_dependencies VALUES ('root-j','op-a','op-b')");
  auto cycle = check_dependency_graph(store(), root());
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().journal_category, "invalid_stored_data");
}

TEST_F(JournalInsert, root_checks) {
  auto ok = resolve_registered_root_key(store(), "root-j");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->root_key, root());
  struct Case {
    std::string key;
    std::string category;
  };
  for (const Case& c : {Case{" \t", "invalid_operation"}, Case{std::string(1025, 'r'), "invalid_operation"},
                        Case{"root-x", "missing_root"}}) {
    SCOPED_TRACE(c.key);
    auto r = resolve_registered_root_key(store(), c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.category);
  }
  EXPECT_TRUE(validate_bounded_identifier(std::string(1024, 'x')));
  EXPECT_FALSE(validate_bounded_identifier(" \n"));
}

TEST_F(JournalInsert, failed_commit_loses_the_insert_whole_and_a_retry_inserts_once) {
  auto tx = store().connection().begin();
  ASSERT_TRUE(tx);
  const std::vector<OperationDefinition> tasks = {task("op-a"), task("op-b", 5, {"op-a"})};
  ASSERT_TRUE(insert_operation_task(store(), root(), "plan-1", tasks));
  store().connection().fail_next_commit_for_testing();
  ASSERT_FALSE(tx->commit());

  reopen();
  EXPECT_EQ(snapshot(), "\n\n\n");
  EXPECT_EQ(insert(tasks).inserted, 2u);
  reopen();
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_attempts"), 2);
  EXPECT_EQ(insert(tasks).replayed, 2u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
