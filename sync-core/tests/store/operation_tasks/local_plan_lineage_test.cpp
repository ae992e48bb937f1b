#include "store/operation_tasks/local_plan_lineage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/attempts/plan_dispatch_entry.h"
#include "store/db/store_error.h"
#include "store/echo/local_plan_certification.h"
#include "store/echo/plan_dispatch_fixture.h"
#include "store/open/store_file_openers.h"
#include "support/checked_keys.h"
#include "support/store_file_test.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const std::string renamed_again = placement_json("c.txt", "c.txt", "root_anchor", root_dir_hex);

// The empty local task `id` of the root, not yet run.
std::string waiting_task(const std::string& id) {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan-0',1,'reconcile_local_observation',"
         "'metadata','p4_background','[]','[]',NULL,'[]','{\"payload\":{\"Metadata\":\"None\"},\"guards\":[],"
         "\"execution_binding\":\"durable\"}','" + id + "',0);"
         "INSERT INTO operation_attempts VALUES ('root-a','" + id + "',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);";
}

// `s` made to wait on the task `id`, sealed as the planner seals it.
void wait_on(PlanScenario& s, const std::string& id) {
  s.rows += waiting_task(id);
  s.after_task += "INSERT INTO operation_dependencies VALUES ('root-a','%PLAN%','" + id + "');";
  s.seal({id});
}

// The user renamed "item-1" from "a.txt" to "b.txt" (ev-1, sequence 2) and,
// before that plan ran, on to "c.txt" (ev-2, sequence 3): the planner
// cancelled the first plan as superseded and planned the second in its
// place, naming the first as the plan it supersedes.
struct Supersession {
  PlanScenario superseded = rename_scenario();
  PlanScenario successor = rename_scenario();

  Supersession() {
    superseded.rows = dispatch_root_rows() + linked_item_rows("file", "a.txt") +
                      "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
                      ",2,100,X'0102030405060709',480,'file','present','dirty','item-1','scope-1','" + renamed_again +
                      "',5,0,3,NULL,NULL,NULL,NULL,'ev-2',0,2);"
                      "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','sroot','c.txt','item','item-1',"
                      "NULL,'c.txt');";
    superseded.attempt_state = "'cancelled'";
    superseded.seal();
    successor.rows.clear();
    successor.events = {"ev-2"};
    successor.plan.first_sequence = 3;
    successor.plan.terminal_sequence = 3;
    successor.journal = journal_row("ev-2", 3, "renamed", quoted_text(after_name), quoted_text(renamed_again));
    relink();
  }

  // The successor names the superseded plan by its current id.
  void relink(const std::vector<std::string>& dependencies = {}) {
    successor.plan.supersession = core::LocalMutationSupersessionV1{superseded.plan_id, std::nullopt};
    successor.seal(dependencies);
  }

  std::string sql() const {
    return superseded.sql() +
           "UPDATE operation_attempts SET failure_category='local_mutation_superseded' WHERE operation_id='" +
           superseded.plan_id + "';"
           "UPDATE local_observation_journal SET status='settled' WHERE event_id='ev-1';" +
           successor.sql();
  }
};

class LocalPlanLineageTest : public StoreFileTest {
 protected:
  std::string path() const { return dir_.file("sync-state.sqlite"); }

  // Empty when the file opens again (the store then stays open); else the
  // stage and reason that kept it closed. A refused file is left byte for
  // byte.
  std::string reopen() {
    store_.reset();
    const auto before = file_bytes(path());
    auto reopened = core::open_state_store_file(path());
    if (reopened) {
      store_.emplace(std::move(*reopened));
      return "";
    }
    EXPECT_EQ(file_bytes(path()), before);
    if (!reopened.error().is_database()) return "<not a store failure>";
    auto fields = core::log_fields(*reopened.error().database());
    if (!fields) return "<no fields>";
    return std::string(fields->validation_stage) + "/" + std::string(fields->validation_reason);
  }
};

TEST_F(LocalPlanLineageTest, a_plan_waiting_on_another_plan_reopens) {
  PlanScenario s = rename_scenario();
  wait_on(s, "dep-1");
  exec(s.sql());
  ASSERT_EQ(reopen(), "");
  auto again = core::certify_local_plan_tasks(store());
  EXPECT_TRUE(again) << again.error().describe();
}

// Once the plan it waited on is done, the plan is dispatched: the rename is
// handed to its remote mutation. The store still opens.
TEST_F(LocalPlanLineageTest, a_dispatched_plan_that_waited_on_another_plan_reopens) {
  PlanScenario s = rename_scenario();
  wait_on(s, "dep-1");
  exec(s.sql() + "UPDATE operation_attempts SET state='succeeded', finished_unix_ms=0 WHERE operation_id='dep-1';");
  auto dispatched = core::dispatch_local_mutation_plan_in_transaction(store(), "root-a", s.plan_id);
  ASSERT_TRUE(dispatched) << core::word(dispatched.error());
  EXPECT_EQ(reopen(), "");
  EXPECT_EQ(text("SELECT mutation_operation_id FROM mutation_echo_handoffs WHERE source_operation_id='" + s.plan_id +
                 "'"),
            dispatched->mutation_operation_id);
}

TEST_F(LocalPlanLineageTest, a_superseded_plan_and_its_successor_reopen) {
  const Supersession chain;
  exec(chain.sql());
  ASSERT_EQ(reopen(), "");
  const core::RootKey root = as_root("root-a");
  auto consistent = core::plan_supersession_consistent(store(), root, as_operation(chain.successor.plan_id),
                                                       chain.successor.plan, {});
  ASSERT_TRUE(consistent) << consistent.error().describe();
  EXPECT_TRUE(*consistent);
  const std::vector<std::string> events{"ev-1"};
  auto cleanly = core::plan_superseded_cleanly(store(), root, as_operation(chain.superseded.plan_id),
                                               chain.superseded.plan, events, {});
  ASSERT_TRUE(cleanly) << cleanly.error().describe();
  EXPECT_TRUE(*cleanly);
}

// Each case breaks one fact the supersession rests on; the store stays
// closed at the plan stage and its file is left as it was.
TEST_F(LocalPlanLineageTest, a_supersession_its_rows_do_not_bear_out_keeps_the_store_closed) {
  struct Case {
    std::string name;
    std::function<void(Supersession&)> change;  // before the rows are written
    std::string sql;                            // after them
  };
  const std::vector<Case> cases = {
      {"the superseded plan had started",
       nullptr,
       "UPDATE operation_attempts SET started_unix_ms=5, lease_generation=1 WHERE attempt_number=0 AND "
       "state='cancelled'"},
      {"the superseded plan was cancelled for another reason",
       nullptr,
       "UPDATE operation_attempts SET failure_category='remote_metadata_invalidated' WHERE state='cancelled'"},
      {"the successor names a plan that is not there",
       [](Supersession& c) {
         c.successor.plan.supersession = core::LocalMutationSupersessionV1{"plan-gone", std::nullopt};
         c.successor.seal();
       },
       ""},
      {"the superseded plan waits on work its successor does not",
       [](Supersession& c) {
         wait_on(c.superseded, "dep-9");
         c.relink();
       },
       ""},
      {"the successor waits on work the superseded plan did not",
       [](Supersession& c) {
         c.successor.rows += waiting_task("dep-9");
         c.successor.after_task += "INSERT INTO operation_dependencies VALUES ('root-a','%PLAN%','dep-9');";
         c.relink({"dep-9"});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_store_file();
    SetUp();
    Supersession chain;
    if (c.change) c.change(chain);
    exec(chain.sql());
    if (!c.sql.empty()) exec(c.sql);
    EXPECT_EQ(reopen(), "local_plan/local_plan_certificate_invalid");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
