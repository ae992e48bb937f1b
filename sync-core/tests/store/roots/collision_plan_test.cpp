#include "store/roots/collision_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/roots/collision_plan_fakes.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using FakeSteps = FakePlanStepsOf<CollisionPlanSteps>;

class CollisionPlanTest : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    open_plan();
  }
  // root-a with scan-1 active and its plan just opened, as the activation
  // leaves it; an old task plan with its event.
  void open_plan() {
    exec("INSERT INTO sync_roots(root_key,active_collision_scan_id,active_collision_entry_count,"
         "active_collision_digest,active_collision_terminal_digest,collision_plan_pending_scan_id,"
         "collision_plan_pending_generation,collision_plan_pending_platform,collision_plan_phase)"
         " VALUES ('root-a','scan-1',0," + blob(32, 6) + "," + blob(32, 7) + ",'scan-1',2,'windows','missing');"
         "INSERT INTO task_plans(root_key,plan_id,generation) VALUES ('root-a','old',1);"
         "INSERT INTO event_journal VALUES ('root-a','old-event');");
  }
  void tree_entries(int n, const std::string& scan) {
    for (int i = 0; i < n; ++i)
      exec("INSERT INTO local_tree_entries VALUES ('root-a','p" + std::to_string(1000 + i) + "','id','file',1,1,0,'" +
           scan + "')");
  }
  std::optional<std::string> phase() {
    auto r = conn().query_single_row("SELECT collision_plan_phase FROM sync_roots WHERE root_key='root-a'", {},
                                     [](const sql::Row& row) { return row.opt_text(0); });
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  // Closes the store and opens its file again through every open-time check,
  // as a restart would find it.
  void reopen() {
    store_.reset();
    auto s = create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }
  // Passes until promoted, with the phase after each; the store is reopened
  // after every pass, as a restart between passes would find it.
  std::vector<std::string> passes(FakeSteps& steps) {
    std::vector<std::string> seen;
    for (int i = 0; i < 40; ++i) {
      auto r = run_collision_plan_pass(store(), as_root("root-a"), {}, steps);
      EXPECT_TRUE(r) << r.error().describe();
      if (!r) break;
      reopen();
      seen.push_back(phase().value_or("(closed)"));
      if (*r) break;
    }
    return seen;
  }
};

TEST_F(CollisionPlanTest, empty_phases_take_one_pass_each_and_128_rows_take_two) {
  FakeSteps steps;
  const std::vector<std::string> empty = {"clear_checkpoints", "clear_journal",      "clear_tasks",
                                          "clear_final_tasks", "clear_final_remote", "clear_final_local",
                                          "stage_local",       "conflicts",          "scopes",
                                          "remote",            "gc",                 "promote",
                                          "(closed)"};
  EXPECT_EQ(passes(steps), empty);
  EXPECT_EQ(steps.settled, 1);
  auto row = conn().query_single_row(
      "SELECT plan_id,generation,task_count,plan_kind FROM task_plans WHERE root_key='root-a'", {},
      [](const sql::Row& r) -> sql::Result<std::string> {
        return *r.text(0) + "/" + std::to_string(*r.i64(1)) + "/" + std::to_string(*r.i64(2)) + "/" + *r.text(3);
      });
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, "terminal-generation:2/2/3/bounded_final_projection");
  auto dedup = conn().query_i64(
      "SELECT COUNT(*) FROM local_scan_dedup WHERE root_key='root-a' AND scan_id='scan-1' AND terminal_platform="
      "'windows' AND terminal_generation=2 AND terminal_entry_count=0");
  ASSERT_TRUE(dedup);
  EXPECT_EQ(*dedup, 1);

  // Exactly one batch of stale paths: the second pass finds none and moves on.
  SetUp();
  exec("DELETE FROM event_journal; DELETE FROM task_plans;");
  tree_entries(128, "scan-0");
  FakeSteps again;
  auto seen = passes(again);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "missing");
  EXPECT_EQ(seen[1], "clear_checkpoints");
  EXPECT_EQ(seen.size(), empty.size() + 1);
  auto missing = conn().query_i64("SELECT COUNT(*) FROM local_tree_entries WHERE missing=1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 128);
}

TEST_F(CollisionPlanTest, a_stopped_run_resumes_to_the_same_tables) {
  tree_entries(130, "scan-0");
  FakeSteps whole;
  auto summary = run_collision_plan(store(), as_root("root-a"), {}, whole);
  ASSERT_TRUE(summary) << summary.error().describe();
  EXPECT_EQ(summary->generation, 2);
  EXPECT_EQ(summary->task_count, 3);
  const std::string uninterrupted = tables();

  SetUp();
  tree_entries(130, "scan-0");
  FakeSteps first;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_collision_plan_pass(store(), as_root("root-a"), {}, first));
  EXPECT_EQ(phase(), "clear_final_tasks");
  reopen();
  FakeSteps rest;
  auto resumed = run_collision_plan(store(), as_root("root-a"), {}, rest);
  ASSERT_TRUE(resumed) << resumed.error().describe();
  EXPECT_EQ(tables(), uninterrupted);
}

TEST_F(CollisionPlanTest, inconsistent_plan_rows_fail_and_change_nothing) {
  struct Case {
    const char* name;
    const char* change;
  };
  const Case cases[] = {
      {"unknown phase", "UPDATE sync_roots SET collision_plan_phase='sideways'"},
      {"negative generation", "UPDATE sync_roots SET collision_plan_pending_generation=-1"},
      {"another active scan", "UPDATE sync_roots SET active_collision_scan_id='scan-9'"},
      {"foreign platform", "UPDATE sync_roots SET collision_plan_pending_platform='beos'"},
      {"negative totals at remote",
       "UPDATE sync_roots SET collision_plan_phase='remote',collision_plan_task_count=-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.change);
    const std::string before = tables();
    FakeSteps steps;
    for (int i = 0; i < 2; ++i) {
      auto r = run_collision_plan_pass(store(), as_root("root-a"), {}, steps);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().database.operation, StoreOperation::write);
      EXPECT_EQ(r.error().database.kind, StoreErrorKind::invalid_stored_data);
    }
    EXPECT_EQ(tables(), before);
  }

  SetUp();
  exec("UPDATE sync_roots SET collision_plan_pending_scan_id=NULL, collision_plan_phase=NULL");
  FakeSteps steps;
  auto none = run_collision_plan_pass(store(), as_root("root-a"), {}, steps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().database.kind, StoreErrorKind::sqlite);

  // Without the families' steps the plan stops at the conflicts and stays
  // there.
  SetUp();
  auto stopped = run_collision_plan(store(), as_root("root-a"), {}, unbuilt_collision_plan_steps());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(phase(), "conflicts");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
