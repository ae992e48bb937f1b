#include "store/operation_tasks/plan_supersession.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/operation/payload.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/file_update_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

core::EncodedPayload update_plan(std::uint64_t first, std::uint64_t terminal) {
  core::EncodedPayload p;
  p.draft_intent = core::LocalMutationKind::update_content;
  p.object_kind = core::ItemKind::file;
  p.lane = core::LinkedLane{"item-1"};
  p.local_object_id = core::LocalObjectId(filled<32>(0xa1));
  p.first_sequence = first;
  p.terminal_sequence = terminal;
  p.identity_generation = 1;
  p.source_authority_generation = 1;
  return p;
}

// The new plan "plan-new" (events at sequence 3 on) supersedes "plan-old"
// (events 1 and 2 of the same file), which was cancelled before it ran.
core::EncodedPayload superseding(std::uint64_t first = 3) {
  core::EncodedPayload p = update_plan(first, 3 > first ? 3 : first);
  p.supersession = core::LocalMutationSupersessionV1{"plan-old", std::nullopt};
  return p;
}

struct Shape {
  std::string old_events = "[\"ev-1\",\"ev-2\"]";
  std::string new_events = "[\"ev-3\"]";
  std::string old_document = stored_document(core::OperationPayload(update_plan(1, 2)));
  core::EncodedPayload new_plan = superseding();
};

class PlanSupersessionTest : public FreshStoreTest {
 protected:
  void write(const Shape& s) {
    FreshStoreTest::SetUp();
    std::string journal;
    for (int sequence = 1; sequence <= 4; ++sequence) {
      journal += journal_row("ev-" + std::to_string(sequence), 0xa1, sequence, "watcher_scan", "content_modified",
                             "pending");
    }
    exec(owner_scope_item_rows("item-1") +
         "INSERT INTO local_objects VALUES ('root-a'," + blob(32, 0xa1) + "," + blob(32, 0xa2) +
         ",1,0,NULL,NULL,'file','present','dirty','item-1','scope-1','" + object_placement(false) +
         "',0,0,4,NULL,NULL,NULL,NULL,'ev-4',0,1);" + journal +
         task("plan-old", s.old_events, s.old_document) +
         task("plan-new", s.new_events, stored_document(core::OperationPayload(s.new_plan))) +
         "INSERT INTO operation_attempts VALUES ('root-a','plan-old',0,'cancelled',NULL,NULL,NULL,NULL,0,"
         "'local_mutation_superseded',0),('root-a','plan-new',0,'pending',NULL,NULL,NULL,NULL,0,NULL,0);");
  }
  static std::string task(const std::string& id, const std::string& events, const std::string& document) {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan',1,'reconcile_local_observation',"
           "'metadata','p4_background','" + events + "','[]',NULL,'[]','" + document + "','idem-" + id + "',1);";
  }
  std::expected<bool, core::StoreError> check(const core::EncodedPayload& plan,
                                              const std::vector<std::string>& dependencies = {}) {
    return core::check_plan_supersession_source(store(), as_root("root-a"), as_operation("plan-new"), plan,
                                                dependencies);
  }
};

TEST_F(PlanSupersessionTest, a_plan_superseding_an_unrun_earlier_plan_of_its_object_holds) {
  write(Shape{});
  auto r = check(superseding());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(*r);
  auto plain = check(update_plan(3, 3));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain);
}

TEST_F(PlanSupersessionTest, a_supersession_that_does_not_add_up_is_refused) {
  auto self = superseding();
  self.supersession->source_operation_id = "plan-new";
  auto other_lane = superseding();
  other_lane.lane = core::LinkedLane{"item-2"};
  auto overlapping = superseding(2);
  Shape repeated;
  repeated.new_events = "[\"ev-3\",\"ev-3\"]";
  Shape shared;
  shared.new_events = "[\"ev-2\",\"ev-3\"]";
  Shape late_start;
  late_start.new_events = "[\"ev-4\"]";
  struct Case {
    const char* name;
    Shape shape;
    std::function<void(PlanSupersessionTest&)> change;
    core::EncodedPayload plan;
    std::vector<std::string> dependencies;
  };
  const auto none = [](PlanSupersessionTest&) {};
  const std::vector<Case> cases = {
      {"names itself", Shape{}, none, self, {}},
      {"another lane", Shape{}, none, other_lane, {}},
      {"starts inside the superseded plan", Shape{}, none, overlapping, {}},
      {"two plans supersede one source", Shape{},
       [](PlanSupersessionTest& t) {
         t.exec(task("plan-newer", "[\"ev-4\"]", stored_document(core::OperationPayload(superseding(4)))));
       },
       superseding(), {}},
      {"superseded plan ran under a lease", Shape{},
       [](PlanSupersessionTest& t) {
         t.exec("UPDATE operation_attempts SET lease_generation=1,started_unix_ms=5 WHERE operation_id='plan-old'");
       },
       superseding(), {}},
      {"dependencies differ", Shape{},
       [](PlanSupersessionTest& t) {
         t.exec(task("dep-1", "[\"ev-9\"]", "{}") +
                "INSERT INTO operation_dependencies VALUES ('root-a','plan-old','dep-1');");
       },
       superseding(), {}},
      {"event listed twice", repeated, none, superseding(), {}},
      {"event shared with the superseded plan", shared, none, superseding(), {}},
      {"first event after the first sequence", late_start, none, superseding(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.shape);
    c.change(*this);
    const std::string before = tables();
    auto r = check(c.plan, c.dependencies);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(PlanSupersessionTest, more_dependencies_than_a_plan_may_have_never_match) {
  write(Shape{});
  std::string rows;
  std::vector<std::string> listed;
  for (int i = 0; i < 129; ++i) {
    const std::string id = "dep-" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
    rows += task(id, "[\"x\"]", "{}") + "INSERT INTO operation_dependencies VALUES ('root-a','plan-old','" + id + "');";
    if (i < 128) listed.push_back(id);
  }
  exec("BEGIN;" + rows + "COMMIT;");
  auto r = check(superseding(), listed);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
}

TEST_F(PlanSupersessionTest, an_unreadable_superseded_plan_refuses_the_store) {
  Shape broken;
  broken.old_document = "{\"payload\":";
  write(broken);
  auto r = check(superseding());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::migration);
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::incompatible_schema);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
