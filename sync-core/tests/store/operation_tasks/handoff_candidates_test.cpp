#include "store/operation_tasks/handoff_candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/observations/namespace_echo_chain.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using Scope = core::HandoffCandidateScope;
using Ids = std::vector<std::string>;

// A plan not handed off yet, whose attempt 0 is in `state`. Only the members
// the page reads are written.
std::string plan_task(const std::string& id, const std::string& draft, const std::string& state,
                      const std::string& object_kind = "file", const std::string& lane = "linked") {
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id +
         "','plan-p',1,'reconcile_local_observation','metadata','p4_background','[]','[]',NULL,'[]',"
         "'{\"payload\":{\"LocalMutationPlanV1\":{\"draft_intent\":\"" + draft + "\",\"object_kind\":\"" +
         object_kind + "\",\"lane\":{\"kind\":\"" + lane + "\"}}},\"guards\":[]}','idem-" + id +
         "',50);INSERT INTO operation_attempts VALUES ('root-a','" + id + "',0,'" + state +
         "',NULL,NULL,NULL,NULL,0,NULL,0);";
}

class HandoffCandidatesTest : public NamespaceEchoChainTest {
 protected:
  Ids list(Scope scope, core::HandoffCandidatePage page = {}) {
    auto r = core::list_handoff_candidates(scope, store(), as_root("root-a"), page);
    EXPECT_TRUE(r.has_value()) << static_cast<int>(r.error());
    return r.value_or(Ids{"<failed>"});
  }
};

TEST_F(HandoffCandidatesTest, plans_not_handed_off_are_listed_by_their_draft) {
  seed();
  run(plan_task("p-create", "create_folder", "runnable", "folder", "unlinked") +
      plan_task("p-delete", "delete", "pending", "folder") + plan_task("p-ns", "namespace", "runnable") +
      plan_task("p-update", "update_content", "runnable") + plan_task("p-running", "namespace", "running"));
  EXPECT_EQ(list(Scope::all_plans), (Ids{"p-create", "p-delete", "p-ns", "p-update"}));
  EXPECT_EQ(list(Scope::namespace_only), (Ids{"p-ns"}));
  EXPECT_EQ(list(Scope::namespace_and_create), (Ids{"p-create", "p-ns"}));
  core::HandoffCandidatePage with_deletes;
  with_deletes.include_linked_deletes = true;
  EXPECT_EQ(list(Scope::namespace_and_create, with_deletes), (Ids{"p-create", "p-delete", "p-ns"}));
}

TEST_F(HandoffCandidatesTest, an_unlinked_delete_is_never_listed) {
  seed();
  run(plan_task("p-delete", "delete", "pending", "folder", "unlinked"));
  core::HandoffCandidatePage with_deletes;
  with_deletes.include_linked_deletes = true;
  EXPECT_EQ(list(Scope::namespace_and_create, with_deletes), Ids{});
}

TEST_F(HandoffCandidatesTest, a_handed_off_plan_is_listed_while_its_remote_task_can_run) {
  struct Case {
    const char* name;
    std::string state;
    std::string lease;
    bool allow_unscheduled;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"runnable without a lease", "'runnable'", "NULL", false, true},
      {"runnable holding a lease", "'runnable'", "5", false, false},
      {"running", "'running'", "5", false, false},
      {"waiting without a time", "'waiting_retry'", "NULL", false, false},
      {"waiting without a time, unscheduled retries allowed", "'waiting_retry'", "NULL", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_chain(Chain(false, true), "", [&] {
      run("UPDATE operation_attempts SET state=" + c.state + ",lease_generation=" + c.lease +
          " WHERE operation_id='ns-mut-1' AND attempt_number=1;");
      core::HandoffCandidatePage page;
      page.allow_unscheduled_retry = c.allow_unscheduled;
      // The plan has a hand-off: only the second branch may list it.
      EXPECT_EQ(list(Scope::namespace_only, page), c.listed ? Ids{"ns-plan-1"} : Ids{});
    });
  }
}

TEST_F(HandoffCandidatesTest, a_waiting_retry_is_due_from_its_time_on) {
  with_chain(Chain(false, true), "", [&] {
    run("UPDATE operation_attempts SET state='waiting_retry',lease_generation=NULL,not_before_unix_ms=5000 "
        "WHERE operation_id='ns-mut-1' AND attempt_number=1;");
    core::HandoffCandidatePage page;
    page.now_unix_ms = 5000;
    EXPECT_EQ(list(Scope::all_plans, page), Ids{"ns-plan-1"});
    page.now_unix_ms = 4999;
    EXPECT_EQ(list(Scope::all_plans, page), Ids{});
  });
}

TEST_F(HandoffCandidatesTest, pages_follow_the_last_id) {
  seed();
  std::string rows;
  for (int i = 0; i < 10; ++i) rows += plan_task("p-" + std::to_string(i), "namespace", "runnable");
  run(rows);
  core::HandoffCandidatePage page;
  EXPECT_EQ(list(Scope::namespace_only, page), (Ids{"p-0", "p-1", "p-2", "p-3", "p-4", "p-5", "p-6", "p-7"}));
  page.after_operation_id = "p-7";
  EXPECT_EQ(list(Scope::namespace_only, page), (Ids{"p-8", "p-9"}));
  page.after_operation_id = "p-9";
  EXPECT_EQ(list(Scope::namespace_only, page), Ids{});
}

TEST_F(HandoffCandidatesTest, arguments_out_of_bounds_are_invalid) {
  const std::string long_id(1025, 'x');
  struct Case {
    const char* name;
    core::HandoffCandidatePage page;
  };
  const std::vector<Case> cases = {
      {"limit 0", {std::nullopt, 0, 0, false, false}},
      {"limit 9", {std::nullopt, 9, 0, false, false}},
      {"negative time", {std::nullopt, 8, -1, false, false}},
      {"empty after id", {std::string_view(""), 8, 0, false, false}},
      {"after id of 1025 bytes", {std::string_view(long_id), 8, 0, false, false}},
  };
  // Every statement would fail on this store.
  run("ALTER TABLE operation_tasks RENAME TO gone;");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::list_handoff_candidates(Scope::all_plans, store(), as_root("root-a"), c.page);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), core::StoreCheckFailure::invalid);
  }
  auto failing = core::list_handoff_candidates(Scope::all_plans, store(), as_root("root-a"), {});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error(), core::StoreCheckFailure::store_failure);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
