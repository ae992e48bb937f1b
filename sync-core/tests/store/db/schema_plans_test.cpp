#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db/sql.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::Case;
using test::exec_ok;
using test::exec_refused;
using test::fk;
using test::run_cases;
using test::unique;

// A task row of one of the three task tables.
std::string task(const std::string& table, const std::string& root, const std::string& id, const std::string& key,
                 const std::string& order = "0") {
  return "INSERT INTO " + table +
         " (root_key, task_id, causes, affected, preconditions, intent, idempotency_key, plan_order) VALUES ('" + root +
         "', '" + id + "', '[\"remote-change:1\"]', '[\"i1\"]', '', 'download', '" + key + "', " + order + ")";
}

std::string remote_placement(const std::string& item, const std::string& collision_key) {
  return "INSERT INTO final_plan_remote_placements (root_key, item_id, relative_path, collision_key, plan_order,"
         " task_id) VALUES ('r1', '" + item + "', 'p/" + item + "', '" + collision_key + "', 0, NULL)";
}

class SchemaPlans : public test::SchemaTest {
 protected:
  void SetUp() override {
    exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r1')");
    exec_ok(db_, "INSERT INTO sync_roots (root_key) VALUES ('r2')");
    exec_ok(db_, "INSERT INTO task_plans (root_key, plan_id) VALUES ('r1', 'plan-1')");
  }
};

TEST_F(SchemaPlans, valid_rows_are_accepted_with_their_defaults) {
  EXPECT_EQ(count("SELECT count(*) FROM task_plans WHERE generation = 0 AND task_count = 0 AND task_count_known = 1"
                  " AND plan_kind = 'materialized'"),
            1);
  exec_ok(db_, task("tasks", "r1", "t1", "k1"));
  exec_ok(db_, "INSERT INTO tasks (root_key, task_id, causes, affected, preconditions, intent, idempotency_key)"
               " VALUES ('r1', 't2', '[]', '[]', '', 'upload', 'k1')");
  EXPECT_EQ(count("SELECT plan_order FROM tasks WHERE task_id = 't2'"), 0);
  exec_ok(db_, "INSERT INTO task_checkpoints VALUES ('r1', 't1', 'done')");
  exec_ok(db_, "INSERT INTO event_journal VALUES ('r1', 'remote-change:1')");
  exec_ok(db_, "INSERT INTO event_journal VALUES ('r1', 'local-scan:1')");
  // A bootstrap plans for a root that has no plan header yet.
  exec_ok(db_, "INSERT INTO bootstrap_tasks (root_key, task_id, causes, affected, preconditions, intent,"
               " idempotency_key) VALUES ('r2', 't1', '[]', '[]', '', 'download', 'k1')");
  EXPECT_EQ(count("SELECT plan_order FROM bootstrap_tasks"), 0);
  exec_ok(db_, task("final_plan_tasks", "r2", "t1", "k1", "3"));
  exec_ok(db_, remote_placement("i1", "p/i1"));
  EXPECT_EQ(count("SELECT descendants_resolvable FROM final_plan_remote_placements"), 1);
  exec_ok(db_, "INSERT INTO final_plan_local_placements VALUES ('r1', 'P/A', 'p/a', 'file')");
  exec_ok(db_, "INSERT INTO final_plan_local_placements VALUES ('r1', 'p/A', 'p/a', 'folder')");

  // A new plan overwrites the root's header row in place.
  exec_ok(db_,
          "INSERT INTO task_plans (root_key, plan_id, generation, task_count, task_count_known, plan_kind)"
          " VALUES ('r1', 'plan-2', 4, 2, 0, 'bounded_final_projection')"
          " ON CONFLICT (root_key) DO UPDATE SET plan_id = excluded.plan_id, generation = excluded.generation,"
          " task_count = excluded.task_count, plan_kind = excluded.plan_kind, task_count_known = 1");
  EXPECT_EQ(count("SELECT count(*) FROM task_plans WHERE plan_id = 'plan-2' AND generation = 4 AND"
                  " task_count_known = 1"),
            1);
  // Word columns and flags are not checked here.
  exec_ok(db_, "UPDATE task_plans SET plan_kind = 'other', task_count_known = 7");
  exec_ok(db_, "UPDATE final_plan_remote_placements SET descendants_resolvable = 9");
}

TEST_F(SchemaPlans, keys_refuse_bad_rows) {
  exec_ok(db_, task("tasks", "r1", "t1", "k1"));
  exec_ok(db_, task("final_plan_tasks", "r1", "f1", "k1"));
  exec_ok(db_, remote_placement("i1", "p/a"));
  exec_ok(db_, "INSERT INTO event_journal VALUES ('r1', 'remote-change:1')");
  const std::vector<Case> cases = {
      {"plan of an unknown root", "INSERT INTO task_plans (root_key, plan_id) VALUES ('r9', 'p')", fk},
      {"task of a root without a plan", task("tasks", "r2", "t1", "k1"), fk},
      {"task id used twice", task("tasks", "r1", "t1", "k2"), unique},
      {"checkpoint of an unknown task", "INSERT INTO task_checkpoints VALUES ('r1', 't9', 'done')", fk},
      {"event of a root without a plan", "INSERT INTO event_journal VALUES ('r2', 'remote-change:1')", fk},
      {"event journalled twice", "INSERT INTO event_journal VALUES ('r1', 'remote-change:1')", unique},
      {"bootstrap task of an unknown root", task("bootstrap_tasks", "r9", "t1", "k1"), fk},
      {"final task of an unknown root", task("final_plan_tasks", "r9", "f1", "k1"), fk},
      {"final idempotency key used twice", task("final_plan_tasks", "r1", "f2", "k1"), unique},
      {"final task without plan order",
       "INSERT INTO final_plan_tasks (root_key, task_id, causes, affected, preconditions, intent, idempotency_key)"
       " VALUES ('r1', 'f2', '[]', '[]', '', 'download', 'k2')",
       "NOT NULL constraint failed"},
      {"collision key claimed twice", remote_placement("i2", "p/a"), unique},
      {"remote placement of an unknown root",
       "INSERT INTO final_plan_remote_placements (root_key, item_id, relative_path, collision_key, plan_order)"
       " VALUES ('r9', 'i1', 'p', 'p', 0)",
       fk},
      {"local placement of an unknown root",
       "INSERT INTO final_plan_local_placements VALUES ('r9', 'p', 'p', 'file')", fk},
  };
  run_cases(db_, cases);
  // Only the final projection keeps idempotency keys unique.
  exec_ok(db_, task("tasks", "r1", "t2", "k1"));
  EXPECT_EQ(count("SELECT count(*) FROM final_plan_tasks") + count("SELECT count(*) FROM final_plan_remote_placements"),
            2);
}

TEST_F(SchemaPlans, a_plan_is_deleted_children_first) {
  exec_ok(db_, task("tasks", "r1", "t1", "k1"));
  exec_ok(db_, "INSERT INTO task_checkpoints VALUES ('r1', 't1', 'done')");
  exec_ok(db_, "INSERT INTO event_journal VALUES ('r1', 'remote-change:1')");

  const std::vector<Case> out_of_order = {
      {"task named by a checkpoint", "DELETE FROM tasks", fk},
      {"plan with tasks and events", "DELETE FROM task_plans", fk},
  };
  run_cases(db_, out_of_order);

  exec_ok(db_, "DELETE FROM event_journal WHERE root_key = 'r1'");
  exec_ok(db_, "DELETE FROM task_checkpoints WHERE root_key = 'r1'");
  exec_ok(db_, "DELETE FROM tasks WHERE root_key = 'r1'");
  exec_ok(db_, "DELETE FROM task_plans WHERE root_key = 'r1'");
  // The root itself is then free (the plan held it without a delete action).
  exec_ok(db_, task("bootstrap_tasks", "r2", "t1", "k1"));
  exec_refused(db_, "DELETE FROM sync_roots WHERE root_key = 'r2'", fk);
  exec_ok(db_, "DELETE FROM sync_roots WHERE root_key = 'r1'");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
